# Installs a test folder's npm packages into the build folder, exactly as
# package-lock.json pins them. Skipped when the same lock file was installed
# before, so repeated test runs need no network. MODULE names a package whose
# presence shows an earlier install (default playwright-core).
if(NOT DEFINED MODULE)
  set(MODULE playwright-core)
endif()
set(lock ${SOURCE_DIR}/package-lock.json)
set(installed ${BINARY_DIR}/package-lock.json)
if(EXISTS ${BINARY_DIR}/node_modules/${MODULE}/package.json AND EXISTS ${installed})
  file(SHA256 ${lock} want)
  file(SHA256 ${installed} have)
  if(want STREQUAL have)
    return()
  endif()
endif()
file(COPY ${SOURCE_DIR}/package.json ${lock} DESTINATION ${BINARY_DIR})
execute_process(
  COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts
  WORKING_DIRECTORY ${BINARY_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${result})")
endif()

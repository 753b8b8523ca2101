-- wrk script: every request is the same urlencoded POST to /webapi.
-- BODY and KEY come from the environment (set by run.sh).
wrk.method = "POST"
wrk.body = os.getenv("BODY")
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("KEY")

-- wrk script: every request is the same urlencoded POST.
-- BODY and KEY (or AUTH, the whole Authorization value) come from the
-- environment (set by run.sh).
wrk.method = "POST"
wrk.body = os.getenv("BODY")
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Authorization"] = os.getenv("AUTH") or ("Bearer " .. os.getenv("KEY"))

wrk.method = "POST"
wrk.body = '{"md5":"0123456789abcdef0123456789abcdef","name":"drawing-1.dwg"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "figures-token-0123456789abcdef"

-- wrk script of the HTTP benchmarks. Without arguments it sends the URL's GET; with the argument
-- "dart" it posts darts that cannot end a game ("MISS") and, when the game answers 409 because a
-- finished turn waits for the board, confirms the board clear before the next dart.
-- At the end it prints one line "WRK_JSON {...}" with throughput, latency percentiles and counts.

local threads = {}

function setup(thread)
   table.insert(threads, thread)
end

function init(args)
   mode = args[1] or "get"
   darts, rejected, clears, failures = 0, 0, 0, 0
   need_clear = false
   dart_request = wrk.format("POST", "/api/game/dart", {["Content-Type"] = "application/json"},
                             '{"score":"MISS"}')
   clear_request = wrk.format("POST", "/api/game/board-clear", {}, "")
end

function request()
   if mode ~= "dart" then
      return wrk.request()
   end
   if need_clear then
      need_clear = false
      clears = clears + 1
      return clear_request
   end
   darts = darts + 1
   return dart_request
end

function response(status, headers, body)
   if status == 409 then
      rejected = rejected + 1
      need_clear = true
   elseif status ~= 200 then
      failures = failures + 1
   end
end

function done(summary, latency, requests)
   local d, r, c, f = 0, 0, 0, 0
   for _, thread in ipairs(threads) do
      d = d + (thread:get("darts") or 0)
      r = r + (thread:get("rejected") or 0)
      c = c + (thread:get("clears") or 0)
      f = f + (thread:get("failures") or 0)
   end
   local seconds = summary.duration / 1e6
   local errors = summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout
   io.write(string.format(
      'WRK_JSON {"requests":%d,"seconds":%.3f,"rps":%.1f,"p50_ms":%.3f,"p90_ms":%.3f,"p99_ms":%.3f,' ..
      '"mean_ms":%.3f,"max_ms":%.3f,"socket_errors":%d,"non_2xx":%d,"darts":%d,"rejected":%d,"clears":%d,' ..
      '"failures":%d}\n',
      summary.requests, seconds, summary.requests / seconds,
      latency:percentile(50) / 1e3, latency:percentile(90) / 1e3, latency:percentile(99) / 1e3,
      latency.mean / 1e3, latency.max / 1e3, errors, summary.errors.status, d, r, c, f))
end

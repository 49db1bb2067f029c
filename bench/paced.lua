-- wrk script of the paced GET /status figure: each connection sends its
-- next request 4 ms after the reply to its last one, so that with 64
-- connections the load is fixed (about 9,000 to 10,000 requests per second
-- here) instead of as much as the server takes.
function delay()
   return 4
end

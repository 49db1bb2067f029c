#!/usr/bin/env bash
# Benchmark of the admin server's GET /status (not a test):
#  - throughput with wrk (1 thread, 64 keep-alive connections), several rounds,
#    median, against the service and, in the same run, against nginx (one
#    worker, `return 200 '{"ok":true}'`, a private prefix and config), with
#    the server's CPU time per request;
#  - the server's CPU time per request at one paced load (the same 64
#    connections, each sending its next request 4 ms after the last reply:
#    bench/paced.lua), where neither server is the bottleneck of a closed loop;
#  - resident memory (VmRSS) of the service idle and holding 10,000 idle
#    keep-alive connections, as KB per connection.
# Usage: bench/status.sh [rounds] [seconds-per-round]   (build first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${NEWS_BUILD_DIR:-build}
rounds=${1:-5}
seconds=${2:-5}
conns=${CONNS:-10000}

for tool in wrk /usr/sbin/nginx python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/news-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

news_port=$(free_port)
nginx_port=$(free_port)
hub_port=$(free_port)  # nothing listens there; the hub link just retries

# The service, with room for the connections of the memory test.
echo "{\"admin\": {\"port\": $news_port}}" >"$tmp/manifest.json"
printf 'name: bench\ncorvel_ws_url: ws://127.0.0.1:%s/ws\nreconnect_base_ms: 60000\nreconnect_max_ms: 60000\n' \
  "$hub_port" >"$tmp/config.yml"
(ulimit -n $((conns + 1000)) && exec "$build/news" -config "$tmp/config.yml") 2>"$tmp/news.log" &
news_pid=$!
pids+=("$news_pid")

# nginx: one worker, its own prefix, nothing of the system's configuration.
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /status { default_type application/json; return 200 '{"ok":true}'; }
  }
}
CONF
/usr/sbin/nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")

wait_listening() {
  for _ in $(seq 500); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),timeout=1).close()" 2>/dev/null && return 0
    sleep 0.02
  done
  echo "nothing listens on $1" >&2; exit 1
}
wait_listening "$news_port"
wait_listening "$nginx_port"
nginx_worker=$(pgrep -P "$nginx_pid" | head -1)

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Memory: idle, then with $conns idle keep-alive connections that have each
# been served one request.
idle_kb=$(rss_kb "$news_pid")
held_kb=$(python3 - "$news_port" "$conns" "$news_pid" <<'PY'
import resource, socket, sys
port, n, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 1000, n + 1000))
req = b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(req)
    socks.append(s)
    if len(socks) % 500 == 0 or i == n - 1:  # read the replies in batches
        for t in socks[-500:]:
            got = b""
            while not got.endswith(b'{"ok":true}'):
                chunk = t.recv(4096)
                if not chunk:
                    sys.exit("connection closed early")
                got += chunk
with open(f"/proc/{pid}/status") as f:
    rss = next(l.split()[1] for l in f if l.startswith("VmRSS:"))
print(rss)
for s in socks:
    s.close()
PY
)
per_conn=$(python3 -c "print(f'{($held_kb - $idle_kb) * 1024 / $conns:.0f}')")

# Throughput: alternate the two servers round by round so that both see the
# same machine load; report the median of each. Also the server's own CPU
# time per request, which a busy machine skews less than requests per second:
# the CPU clock of each of the server's processes (every thread, to the
# nanosecond), nginx's master and worker together.
cpu_ns() {  # pid... -> CPU nanoseconds of those processes
  python3 -c 'import sys, time
print(sum(time.clock_gettime_ns((~int(p) << 3) | 2) for p in sys.argv[1:]))' "$@"
}
bench_one() {  # port script pid... -> "req/s cpu-us-per-request"
  local port=$1 script=$2 t0 t1 out
  shift 2
  t0=$(cpu_ns "$@")
  out=$(wrk -t1 -c64 -d"${seconds}s" ${script:+-s "$script"} "http://127.0.0.1:$port/status")
  t1=$(cpu_ns "$@")
  python3 - "$out" "$t0" "$t1" <<'PY'
import re, sys
out, t0, t1 = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
n = int(re.search(r"(\d+) requests in", out).group(1))
if re.search(r"Non-2xx|Socket errors", out):
    sys.exit("wrk: " + out)
print(f"{rps:.0f} {(t1 - t0) / 1e3 / n:.2f}")
PY
}
paced=bench/paced.lua
news_rps=() news_cpu=() nginx_rps=() nginx_cpu=()
news_prps=() news_pcpu=() nginx_prps=() nginx_pcpu=()
for r in $(seq "$rounds"); do
  read -r a b < <(bench_one "$news_port" "" "$news_pid")
  read -r c d < <(bench_one "$nginx_port" "" "$nginx_pid" "$nginx_worker")
  news_rps+=("$a") news_cpu+=("$b") nginx_rps+=("$c") nginx_cpu+=("$d")
  echo "round $r: news $a req/s ($b us CPU/req), nginx $c req/s ($d us CPU/req), load $(cut -d' ' -f1 /proc/loadavg)"
  read -r a b < <(bench_one "$news_port" "$paced" "$news_pid")
  read -r c d < <(bench_one "$nginx_port" "$paced" "$nginx_pid" "$nginx_worker")
  news_prps+=("$a") news_pcpu+=("$b") nginx_prps+=("$c") nginx_pcpu+=("$d")
  echo "round $r paced: news $a req/s ($b us CPU/req), nginx $c req/s ($d us CPU/req), load $(cut -d' ' -f1 /proc/loadavg)"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
news_med=$(median "${news_rps[@]}")
nginx_med=$(median "${nginx_rps[@]}")
news_cpu_med=$(median "${news_cpu[@]}")
nginx_cpu_med=$(median "${nginx_cpu[@]}")

echo
echo "GET /status, wrk -t1 -c64, ${rounds} x ${seconds}s, median:"
printf '  news   %10.0f req/s\n' "$news_med"
printf '  nginx  %10.0f req/s\n' "$nginx_med"
printf '  ratio  %10.2f (news / nginx)\n' "$(python3 -c "print($news_med / $nginx_med)")"
echo "server CPU time per request, median:"
printf '  news   %10.2f us\n' "$news_cpu_med"
printf '  nginx  %10.2f us\n' "$nginx_cpu_med"
echo "paced GET /status, 64 connections, next request 4 ms after each reply, median:"
printf '  news   %10.0f req/s %10.2f us CPU/req\n' "$(median "${news_prps[@]}")" "$(median "${news_pcpu[@]}")"
printf '  nginx  %10.0f req/s %10.2f us CPU/req\n' "$(median "${nginx_prps[@]}")" "$(median "${nginx_pcpu[@]}")"
echo "resident memory (VmRSS):"
echo "  idle                       ${idle_kb} KB"
echo "  with ${conns} idle conns   ${held_kb} KB"
echo "  per idle connection        ${per_conn} bytes"

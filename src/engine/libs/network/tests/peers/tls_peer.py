"""Runs a TLS server command on a free loopback port for the TLS client's tests.

Usage: tls_peer.py <command> [args...], where an argument "{port}" is replaced by the port chosen. Prints the port
on the first line of stdout once the server accepts connections, then waits for the server; the server is stopped
with this process and after a bounded time.
"""
import signal
import socket
import subprocess
import sys
import time

LIFETIME_SECONDS = 300


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    port = free_port()
    command = [arg.replace("{port}", str(port)) for arg in sys.argv[1:]]
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(*_):
        server.terminate()
        try:
            server.wait(3)
        except subprocess.TimeoutExpired:
            server.kill()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    deadline = time.time() + 15
    while time.time() < deadline and server.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                break
        except OSError:
            time.sleep(0.05)
    print(port, flush=True)
    try:
        server.wait(LIFETIME_SECONDS)
    except subprocess.TimeoutExpired:
        pass
    stop()


if __name__ == "__main__":
    main()

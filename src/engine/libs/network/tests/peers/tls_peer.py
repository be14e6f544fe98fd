"""Runs a TLS server command on a free loopback port for the TLS client's tests.

Usage: tls_peer.py [--when TEXT --send TEXT] <command> [args...], where an argument "{port}" is replaced by the
port chosen. Prints the port on the first line of stdout once the server accepts connections, then waits for the
server; the server is stopped with this process and after a bounded time. With --when and --send, the line TEXT
(with "\n" for a newline) is written to the server's stdin once its output has shown WHEN (for example the
negotiated cipher of a connection).
"""
import signal
import socket
import subprocess
import sys
import threading
import time

LIFETIME_SECONDS = 300


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    port = free_port()
    args = sys.argv[1:]
    when = send = None
    if len(args) >= 4 and args[0] == "--when" and args[2] == "--send":
        when, send = args[1], args[3].replace("\\n", "\n")
        args = args[4:]
    command = [arg.replace("{port}", str(port)) for arg in args]
    server = subprocess.Popen(command, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE if when else subprocess.DEVNULL,
                              stderr=subprocess.STDOUT if when else subprocess.DEVNULL)
    if when:
        def watch():
            for line in server.stdout:
                if when.encode() in line:
                    server.stdin.write(send.encode())
                    server.stdin.flush()
        threading.Thread(target=watch, daemon=True).start()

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

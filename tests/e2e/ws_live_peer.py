"""A WebSocket session through the proxy that stays open for the detail pane's tests (Debian's
python3-websockets). The client sends "hello" and four binary bytes, each echoed, then prints
"ready"; each "more" line on standard input sends one more text message ("sent" once echoed);
"close" or the end of input closes with 1000. Every wait is bounded."""

import argparse
import asyncio
import os
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration", "websocket"))
from ws_peer import TIMEOUT, connect_through_proxy  # noqa: E402


async def run(proxy_port):
    async def echo(ws):
        async for message in ws:
            await ws.send(message)

    async with websockets.serve(echo, "127.0.0.1", 0, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        loop = asyncio.get_running_loop()
        sock = await loop.run_in_executor(None, connect_through_proxy, proxy_port, "127.0.0.1",
                                          port)
        async with websockets.connect(f"ws://127.0.0.1:{port}/live", sock=sock, compression=None,
                                      open_timeout=TIMEOUT, close_timeout=TIMEOUT) as ws:
            for message in ["hello", bytes([0, 1, 2, 255])]:
                await ws.send(message)
                await asyncio.wait_for(ws.recv(), TIMEOUT)
            print("ready", flush=True)
            count = 0
            while True:
                line = await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.readline), 120)
                if line.strip() != "more":
                    break
                count += 1
                await ws.send(f"later-{count}")
                await asyncio.wait_for(ws.recv(), TIMEOUT)
                print("sent", flush=True)
            await ws.close(1000, "done")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--proxy-port", type=int, required=True)
    asyncio.run(run(parser.parse_args().proxy_port))


if __name__ == "__main__":
    main()

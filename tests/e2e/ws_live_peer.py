"""A WebSocket session through the proxy that stays open for the detail pane's tests (Debian's
python3-websockets). The client sends "hello" and four binary bytes, each echoed, then prints
"ready"; each "more" line on standard input sends one more text message ("sent" once echoed);
"close" or the end of input closes with 1000. With --deflate both ends negotiate
permessage-deflate and the client instead sends the texts of DEFLATED, one of them too long for a
small capture limit; the server echoes each but answers that one with "long one received". Every
wait is bounded."""

import argparse
import asyncio
import os
import random
import string
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration", "websocket"))
from ws_peer import TIMEOUT, connect_through_proxy  # noqa: E402


LONG = "".join(random.Random(7).choices(string.ascii_letters + string.digits, k=16384))
# Later messages repeat earlier ones, so they read only on the stream's kept window.
DEFLATED = ["msg-0-", "msg-1-msg-0-", "msg-2-msg-1-msg-0-", LONG, "after-the-long-one msg-0-"]


async def run(proxy_port, deflate):
    compression = "deflate" if deflate else None

    async def echo(ws):
        async for message in ws:
            await ws.send("long one received" if message == LONG else message)

    async with websockets.serve(echo, "127.0.0.1", 0, compression=compression) as server:
        port = server.sockets[0].getsockname()[1]
        loop = asyncio.get_running_loop()
        sock = await loop.run_in_executor(None, connect_through_proxy, proxy_port, "127.0.0.1",
                                          port)
        async with websockets.connect(f"ws://127.0.0.1:{port}{'/deflated' if deflate else '/live'}", sock=sock,
                                      compression=compression, open_timeout=TIMEOUT,
                                      close_timeout=TIMEOUT) as ws:
            for message in DEFLATED if deflate else ["hello", bytes([0, 1, 2, 255])]:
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
    parser.add_argument("--deflate", action="store_true")
    args = parser.parse_args()
    asyncio.run(run(args.proxy_port, args.deflate))


if __name__ == "__main__":
    main()

"""WebSocket peers for the relay tests, with Debian's python3-websockets (10.4, no proxy support).

One process runs a server on 127.0.0.1:0 and a client that reaches it through the proxy: it
sends CONNECT itself (in a thread, off the event loop) and hands the tunnelled socket to the
client. Prints one JSON line: what each side received, the close the client saw and the
subprotocol. Every wait is bounded.

With --messages N the client instead sends N numbered text messages, all at once or, with
--group K, K at a time, waiting for their echoes after each group and then until the number in
--stored-file (the frames the proxy has stored, written by the test) covers every frame so far;
the server echoes each one. The JSON line then says whether each side received every message in
order.
"""

import argparse
import asyncio
import json
import socket
import ssl

import websockets
from websockets.extensions.permessage_deflate import (ClientPerMessageDeflateFactory,
                                                      ServerPerMessageDeflateFactory)

TIMEOUT = 20
BIG = 3 * 1024 * 1024
CHUNK = 1024 * 1024


def connect_through_proxy(proxy_port, host, port):
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=TIMEOUT)
    sock.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = sock.recv(1)
        if not got:
            raise RuntimeError("proxy closed during CONNECT")
        head += got
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("CONNECT refused: " + head.decode(errors="replace"))
    sock.setblocking(False)
    return sock


def describe(message):
    if isinstance(message, str):
        return {"text": message}
    return {"binary_len": len(message), "binary_head": message[:8].hex()}


async def run(args):
    server_received = []

    async def handler(ws):
        async for message in ws:
            server_received.append(describe(message))
            await ws.send(message)

    compression = "deflate" if args.deflate else None
    server_ssl = None
    if args.cert:
        server_ssl = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        server_ssl.load_cert_chain(args.cert, args.key)
    protocols = ["chat"] if args.protocol else None
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=server_ssl, compression=compression,
                                subprotocols=protocols, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        loop = asyncio.get_running_loop()
        sock = await loop.run_in_executor(None, connect_through_proxy, args.proxy_port, args.host,
                                          port)
        scheme = "wss" if args.cert else "ws"
        client_ssl = None
        extra = {}
        if args.cert:
            client_ssl = ssl.create_default_context(cafile=args.client_ca)
            extra = {"ssl": client_ssl, "server_hostname": args.host}
        url = f"{scheme}://{args.host}:{port}/chat?room=1"
        received = []
        async with websockets.connect(url, sock=sock, compression=compression,
                                      subprotocols=protocols, max_size=None,
                                      open_timeout=TIMEOUT, close_timeout=TIMEOUT, **extra) as ws:
            await ws.send("hello")
            received.append(describe(await asyncio.wait_for(ws.recv(), TIMEOUT)))
            await ws.send(bytes([0, 1, 2, 255]))
            received.append(describe(await asyncio.wait_for(ws.recv(), TIMEOUT)))
            pong = await ws.ping(b"p")
            await asyncio.wait_for(pong, TIMEOUT)
            big = bytes((i * 7) % 251 for i in range(BIG))
            await ws.send([big[i:i + CHUNK] for i in range(0, BIG, CHUNK)])
            echoed = await asyncio.wait_for(ws.recv(), TIMEOUT)
            received.append({"binary_len": len(echoed), "equal": echoed == big})
            await ws.close(1000, "bye")
            subprotocol = ws.subprotocol
            close_code = ws.close_code
            close_reason = ws.close_reason
    print(json.dumps({"port": port, "url": url, "client_received": received,
                      "server_received": server_received, "subprotocol": subprotocol,
                      "close_code": close_code, "close_reason": close_reason}))


def numbered(i):
    return f"message {i:04d} " + "x" * (i % 50)


async def wait_until_stored(path, frames):
    deadline = asyncio.get_running_loop().time() + TIMEOUT
    while True:
        try:
            with open(path) as f:
                if int(f.read() or 0) >= frames:
                    return
        except FileNotFoundError:
            pass
        if asyncio.get_running_loop().time() > deadline:
            raise RuntimeError(f"the proxy did not store {frames} frames in time")
        await asyncio.sleep(0.01)


async def run_messages(args):
    server_received = []

    async def handler(ws):
        async for message in ws:
            server_received.append(message)
            await ws.send(message)

    # Without context takeover each message inflates alone, so a test can read every stored one
    # even when the frames before it were not recorded.
    if args.deflate == "alone":
        server_options = {"compression": None, "extensions": [ServerPerMessageDeflateFactory(
            server_no_context_takeover=True, client_no_context_takeover=True)]}
        client_options = {"compression": None, "extensions": [ClientPerMessageDeflateFactory(
            server_no_context_takeover=True, client_no_context_takeover=True)]}
    else:
        compression = "deflate" if args.deflate else None
        server_options = client_options = {"compression": compression}
    sent = [numbered(i) for i in range(args.messages)]
    async with websockets.serve(handler, "127.0.0.1", 0, ping_interval=None,
                                **server_options) as server:
        port = server.sockets[0].getsockname()[1]
        loop = asyncio.get_running_loop()
        sock = await loop.run_in_executor(None, connect_through_proxy, args.proxy_port, args.host,
                                          port)
        received = []
        async with websockets.connect(f"ws://{args.host}:{port}/burst", sock=sock,
                                      ping_interval=None, open_timeout=TIMEOUT,
                                      close_timeout=TIMEOUT, **client_options) as ws:
            group = args.group or len(sent)
            for start in range(0, len(sent), group):
                for message in sent[start:start + group]:
                    await ws.send(message)
                while len(received) < min(start + group, len(sent)):
                    received.append(await asyncio.wait_for(ws.recv(), TIMEOUT))
                if args.stored_file:
                    await wait_until_stored(args.stored_file, 2 * len(received))
            await ws.close(1000, "done")
            close_code = ws.close_code
            extensions = [type(e).__name__ for e in ws.extensions]
    print(json.dumps({"client_received_all": received == sent,
                      "server_received_all": server_received == sent,
                      "client_received": len(received), "server_received": len(server_received),
                      "close_code": close_code, "extensions": extensions}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--proxy-port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    # "alone": permessage-deflate without context takeover (with --messages only).
    parser.add_argument("--deflate", nargs="?", const="takeover")
    parser.add_argument("--protocol", action="store_true")
    parser.add_argument("--messages", type=int)
    parser.add_argument("--group", type=int)
    parser.add_argument("--stored-file")
    args = parser.parse_args()
    asyncio.run(asyncio.wait_for(run_messages(args) if args.messages else run(args), 60))


if __name__ == "__main__":
    main()

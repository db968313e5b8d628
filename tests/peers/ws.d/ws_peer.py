"""An independent RFC 6455 peer for the link's tests (Debian's python3-websockets).

Accepts the link's two sub-protocols on loopback and behaves by the upgrade path:
  /echo       sends every message back as it came
  /ping       sends a ping of 4 bytes, then the text "pong <payload>" once its pong arrived
  /fragments  sends one binary message in three fragments
  /close      closes the connection with code 1000
Writes the port it listens on to the file named by WS_PORT_FILE.
"""
import asyncio
import os

import websockets


async def handler(ws, path):
    if path == "/echo":
        async for message in ws:
            await ws.send(message)
    elif path == "/ping":
        pong = await ws.ping(b"ping")
        await pong
        await ws.send("pong ping")
        async for _ in ws:
            pass
    elif path == "/fragments":
        await ws.send([b"abc", b"def", b"ghi"])
        async for _ in ws:
            pass
    elif path == "/close":
        await ws.close(1000, "bye")


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=["synopsebinary"],
                                max_size=None, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        tmp = os.environ["WS_PORT_FILE"] + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.rename(tmp, os.environ["WS_PORT_FILE"])
        await asyncio.Future()


asyncio.run(main())

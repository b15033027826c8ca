"""A WebSocket server for transport tests: echoes messages, with a few scripted answers by path or
message. Usage: ws_server.py PORT [CERT KEY]"""
import asyncio
import http
import ssl
import sys

import websockets

# TLS handshakes begun (ClientHellos received), for tests that count connection attempts.
hellos = 0


def count_hello(ssl_socket, server_name, context):
    global hellos
    hellos += 1


async def handler(ws, path=None):
    path = ws.path
    if path == "/text":
        await ws.send("hello text")
    if path == "/huge":
        # One byte over the client's 64 MiB message limit.
        await ws.send(bytes(64 * 1024 * 1024 + 1))
    async for message in ws:
        if message == b"ping":
            pong = await ws.ping()
            await asyncio.wait_for(pong, 10)
            await ws.send(b"pong-ok")
        elif message == b"delay":
            await asyncio.sleep(0.3)
            await ws.send(b"late")
        elif message == b"text":
            await ws.send("plain words")
        elif message == b"hellos":
            await ws.send(str(hellos).encode())
        elif message == b"close":
            await ws.close()
        else:
            await ws.send(message)


async def process_request(path, headers):
    if path == "/moved":
        return http.HTTPStatus.MOVED_PERMANENTLY, [("Location", "/"), ("Content-Length", "5")], b"moved"
    if path == "/missing":
        return http.HTTPStatus.NOT_FOUND, [("Content-Length", "8")], b"not here"
    return None


async def main():
    port = int(sys.argv[1])
    context = None
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        context.sni_callback = count_hello
    async with websockets.serve(handler, "127.0.0.1", port, ssl=context, process_request=process_request,
                                max_size=None):
        await asyncio.Future()


asyncio.run(main())

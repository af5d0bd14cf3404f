"""A WebSocket client for the tests (python3-websockets over asyncio): TLS
without verification, the session cookie of a fakedevice Client."""

import asyncio

import websockets

from .http import tls_context


def _url(server, path):
    return f"wss://{server.host}:{server.port}{path}"


def _headers(client):
    if client is None or not client.cookies:
        return {}
    return {"Cookie": "; ".join(f"{k}={v}" for k, v in client.cookies.items())}


async def _connect(server, path, client, headers=None):
    return await websockets.connect(_url(server, path), ssl=tls_context(),
                                    extra_headers={**_headers(client), **(headers or {})},
                                    max_size=None,
                                    open_timeout=30, close_timeout=10, ping_interval=None,
                                    compression=None)


def session(server, path, client=None, send=(), leave_after=None, timeout=60, headers=None):
    """Opens the WebSocket with `client`'s cookies (and `headers`), sends the messages of
    `send`, then reads until the server closes. With leave_after=n the client
    drops the connection (no closing handshake) after n messages.
    Returns (messages, close code the server sent or None)."""

    async def main():
        ws = await _connect(server, path, client, headers)
        messages = []
        try:
            for m in send:
                await ws.send(m)
            while leave_after is None or len(messages) < leave_after:
                messages.append(await asyncio.wait_for(ws.recv(), timeout))
        except websockets.ConnectionClosed as e:
            return messages, (e.rcvd.code if e.rcvd else None)
        ws.transport.abort()
        return messages, None

    return asyncio.run(main())

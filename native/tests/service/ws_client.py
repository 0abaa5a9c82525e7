#!/usr/bin/python3
"""A live-stream client for the service tests (python3-websockets from Debian).

Usage: ws_client.py URL [--noise] [--frames N] [--until-type T] [--seconds S]

Prints one JSON line per text frame received ({"text": ...}), then {"close": code} when the
server closed the connection (1005: a Close frame without a status code), or {"error": ...}.
With --noise it sends a text message, a binary message and a ping once the connection is open.
With --frames N it closes by itself after N frames (code 1000), with --until-type T after the
first event of type T.
"""
import asyncio
import json
import sys

import websockets


async def main():
    url = sys.argv[1]
    noise = "--noise" in sys.argv
    frames = None
    seconds = 20.0
    if "--frames" in sys.argv:
        frames = int(sys.argv[sys.argv.index("--frames") + 1])
    until = None
    if "--until-type" in sys.argv:
        until = sys.argv[sys.argv.index("--until-type") + 1]
    if "--seconds" in sys.argv:
        seconds = float(sys.argv[sys.argv.index("--seconds") + 1])
    try:
        async with websockets.connect(url, ping_interval=None, max_size=None,
                                      compression=None) as ws:
            print(json.dumps({"open": True}), flush=True)
            if noise:
                await ws.send("hello")
                await ws.send(b"\x00\x01")
                await ws.ping(b"p")
            count = 0
            try:
                while True:
                    message = await asyncio.wait_for(ws.recv(), timeout=seconds)
                    print(json.dumps({"text": message}), flush=True)
                    count += 1
                    done = until is not None and json.loads(message).get("type") == until
                    if done or (frames is not None and count >= frames):
                        await ws.close()
                        break
            except websockets.ConnectionClosed:
                pass
            except asyncio.TimeoutError:
                print(json.dumps({"error": "timeout"}), flush=True)
                return
            print(json.dumps({"close": ws.close_code}), flush=True)
    except websockets.InvalidStatusCode as e:
        print(json.dumps({"status": e.status_code}), flush=True)
    except Exception as e:  # noqa: BLE001 - reported to the test
        print(json.dumps({"error": repr(e)}), flush=True)


asyncio.run(main())

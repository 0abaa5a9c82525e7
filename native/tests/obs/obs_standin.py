#!/usr/bin/python3
"""A stand-in for OBS Studio's WebSocket server, protocol version 5, written from the protocol.

It holds scene collections, scenes, groups and inputs in memory for the life of the process and
answers the requests QuillStep sends. Faults are switched on with --fault (repeatable). The bound
port is printed as the first line of standard output; every message received is appended to the
--log file as one JSON line.
"""
import argparse
import asyncio
import base64
import hashlib
import json
import sys

import websockets

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, default=0)
ap.add_argument("--password", default=None)
ap.add_argument("--fault", action="append", default=[])
ap.add_argument("--group-depth", type=int, default=2)
ap.add_argument("--log", default=None)
args = ap.parse_args()
faults = set(args.fault)

SALT = "c2FsdHNhbHQ="
CHALLENGE = "Y2hhbGxlbmdl"


def auth_string(password):
    first = base64.b64encode(hashlib.sha256((password + SALT).encode()).digest()).decode()
    return base64.b64encode(hashlib.sha256((first + CHALLENGE).encode()).digest()).decode()


class World:
    def __init__(self):
        self.collection = "Racing"
        self.scenes = {"Main": [], "Pit wall": []}
        self.groups = {}
        self.inputs = {}
        self.next_id = 1
        self.current = "Main"
        # An overlay source directly in the scene, and one inside nested groups.
        self.add_input("Main", "Speed old", "browser_source",
                       {"url": "http://127.0.0.1:8766/overlay#key=abc&widget=speed", "width": 360, "height": 200})
        self.add_input("Main", "Camera", "v4l2_input", {})
        self.add_input("Main", "Other page", "browser_source", {"url": "https://example.invalid/#widget=speed"})
        self.add_input("Main", "Localhost page", "browser_source",
                       {"url": "http://localhost:8766/overlay#widget=fuel"})
        self.add_input("Main", "No url", "browser_source", {"width": 10})
        parent = "Main"
        for depth in range(1, args.group_depth + 1):
            name = f"Group {depth}"
            self.groups[name] = []
            self.item(parent, name, None, is_group=True)
            parent = name
        self.add_input(parent, "Deep fuel", "browser_source",
                       {"url": "http://127.0.0.1:8766/overlay#widget=speed&widget=fuel", "width": 320, "height": 180})

    def container(self, name):
        return self.scenes.get(name) if name in self.scenes else self.groups.get(name)

    def item(self, container, source, kind, is_group=False):
        entry = {"sourceName": source, "sceneItemId": self.next_id, "isGroup": is_group, "inputKind": kind}
        self.next_id += 1
        self.container(container).append(entry)
        return entry

    def add_input(self, container, name, kind, settings):
        self.inputs[name] = {"kind": kind, "settings": dict(settings)}
        return self.item(container, name, kind)


world = World()
request_count = 0


def log(entry):
    if args.log:
        with open(args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")


def answer(req_type, data):
    """Returns (ok, code, comment, responseData)."""
    global request_count
    request_count += 1
    if f"fail_{req_type}_600" in faults:
        return False, 600, "missing", None
    if f"fail_{req_type}_601" in faults:
        return False, 601, "exists", None
    if f"fail_{req_type}_604" in faults:
        return False, 604, "bad kind", None
    if req_type == "GetSceneCollectionList":
        name = world.collection
        if "collection_switch" in faults and request_count > 3:
            name = "Other collection"
        return True, 100, None, {"currentSceneCollectionName": name, "sceneCollections": [world.collection]}
    if req_type == "GetSceneList":
        scenes = [{"sceneName": n, "sceneIndex": i} for i, n in enumerate(world.scenes)]
        scenes.append({"sceneIndex": 99})
        return True, 100, None, {"currentProgramSceneName": world.current, "scenes": scenes}
    if req_type in ("GetSceneItemList", "GetGroupSceneItemList"):
        items = world.container(data.get("sceneName"))
        if items is None:
            return False, 600, "no scene", None
        out = []
        for it in items:
            e = {"sourceName": it["sourceName"], "sceneItemId": it["sceneItemId"], "isGroup": it["isGroup"]}
            if not it["isGroup"]:
                e["inputKind"] = it["inputKind"]
            out.append(e)
        return True, 100, None, {"sceneItems": out}
    if req_type == "GetInputSettings":
        inp = world.inputs.get(data.get("inputName"))
        if inp is None:
            return False, 600, "no input", None
        settings = dict(inp["settings"])
        if "settings_not_echoed" in faults and "url" in settings:
            settings["url"] = settings["url"] + "x"
        return True, 100, None, {"inputKind": inp["kind"], "inputSettings": settings}
    if req_type == "SetInputSettings":
        inp = world.inputs.get(data.get("inputName"))
        if inp is None:
            return False, 600, "no input", None
        if data.get("overlay", True):
            inp["settings"].update(data.get("inputSettings", {}))
        else:
            inp["settings"] = dict(data.get("inputSettings", {}))
        return True, 100, None, None
    if req_type == "CreateInput":
        name = data.get("inputName")
        if name in world.inputs:
            return False, 601, "name taken", None
        if world.container(data.get("sceneName")) is None:
            return False, 600, "no scene", None
        entry = world.add_input(data["sceneName"], name, data.get("inputKind"), data.get("inputSettings", {}))
        return True, 100, None, {"inputUuid": "00000000-0000-4000-8000-000000000000", "sceneItemId": entry["sceneItemId"]}
    return False, 204, "unknown request", None


async def handler(ws, path=None):
    if "silence" in faults:
        await asyncio.sleep(30)
        return
    if "ping_first" in faults:
        await ws.ping()
    hello = {"obsWebSocketVersion": "5.1.0", "rpcVersion": 1}
    if "hello_rpc0" in faults:
        hello["rpcVersion"] = 0
    if "hello_no_rpc" in faults:
        del hello["rpcVersion"]
    if "hello_auth_null" in faults:
        hello["authentication"] = None
    elif args.password is not None:
        hello["authentication"] = {"challenge": CHALLENGE, "salt": SALT}
    await ws.send(json.dumps({"op": 0, "d": hello}))
    try:
        async for raw in ws:
            msg = json.loads(raw)
            log(msg)
            op, d = msg.get("op"), msg.get("d", {})
            if op == 1:
                if args.password is not None and d.get("authentication") != auth_string(args.password):
                    await ws.close(4009, "Authentication failed.")
                    return
                await ws.send(json.dumps({"op": 2, "d": {"negotiatedRpcVersion": 1}}))
            elif op == 6:
                rid = d.get("requestId")
                rtype = d.get("requestType")
                if "close_4009" in faults:
                    await ws.close(4009, "Authentication failed.")
                    return
                if "close_other" in faults:
                    await ws.close(4000, "bye")
                    return
                if "slow" in faults:
                    await asyncio.sleep(4)
                if "binary" in faults:
                    await ws.send(b"\x00\x01")
                    continue
                if "oversize" in faults:
                    await ws.send(json.dumps({"op": 7, "d": {"pad": "x" * (2 * 1024 * 1024 + 10)}}))
                    continue
                if "not_json" in faults:
                    await ws.send("{not json")
                    continue
                if "ping_first" in faults:
                    await ws.ping()
                if "event_first" in faults:
                    await ws.send(json.dumps({"op": 5, "d": {"eventType": "CurrentProgramSceneChanged", "eventIntent": 4}}))
                if "wrong_request_id" in faults:
                    await ws.send(json.dumps({"op": 7, "d": {"requestType": rtype, "requestId": "other",
                                                             "requestStatus": {"result": True, "code": 100}}}))
                ok, code, comment, data = answer(rtype, d.get("requestData", {}))
                status = {"result": ok, "code": code}
                if comment:
                    status["comment"] = comment
                reply = {"requestType": rtype, "requestId": rid, "requestStatus": status}
                if data is not None:
                    reply["responseData"] = data
                await ws.send(json.dumps({"op": 7, "d": reply}))
    except websockets.ConnectionClosed:
        pass


async def main():
    async with websockets.serve(handler, "127.0.0.1", args.port, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()


asyncio.run(main())

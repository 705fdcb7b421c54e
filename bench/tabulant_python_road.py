"""The CSV converter written straightforwardly in Python, as the baseline for the native
one: the same rows, made with the csv module, repr and datetime, with the same offline
decoder fed through queue.Queue objects. It also reads the converter's layout a second,
independent way, so the benchmark checks that both roads write the same bytes."""

import asyncio
import csv
import datetime
import os
import queue
import time

from sensor.armvale import Command, ResponseCode
from sensor.kitbag import BLEAK_DATA_QUEUE_MAXSIZE
from sensor.parsewell import ProbelineDataCtx
from sensor.sigframe import Kindtag
from sensor.tapewright import (BIN_RECORD_CMD_RECV, BIN_RECORD_CMD_SEND, BIN_RECORD_CONFIG, BIN_RECORD_DATA,
                               BIN_RECORD_EVENT, decode_bin_config, iter_bin_records)

HEADER = ["timestamp", "mac", "type", "raw_hex", "kindtag", "sample_rate", "channel_count", "lost_count",
          "samples_info", "first_sample"]


def ts_str(ts_ms):
    return datetime.datetime.fromtimestamp(ts_ms / 1000.0).isoformat()


def code_name(enum, value):
    try:
        return enum(value).name
    except Exception:
        return f"0x{value:02x}"


def cmd_row(record_type, ts_ms, mac, payload):
    if record_type == BIN_RECORD_CMD_SEND:
        kind, desc = "cmd_send", code_name(Command, payload[0]) if payload else ""
    else:
        kind = "cmd_recv"
        desc = f"{code_name(Command, payload[1])}:{code_name(ResponseCode, payload[0])}" if len(payload) >= 2 else ""
    return [ts_str(ts_ms), mac, kind, payload.hex(), desc, "", "", "", "", ""]


def parsed_row(ts_ms, block):
    channels = block._channelSamples
    counts = [len(channel) for channel in channels]
    first = next((channel[0] for channel in channels if len(channel)), None)
    text = ""
    if first is not None:
        rate = block._sampleRate
        offset = int(first.sampleIndex * 1000.0 / rate) if rate > 0 else 0
        text = (f"data={first.data!r}|raw={first.rawData}|imp={first.impedance!r}|sat={first.saturation!r}"
                f"|idx={first.sampleIndex}|ts={offset}|ch={first.channelIndex}|lost={first.isLost}")
    try:
        kind = Kindtag(block._kindTag).name
    except ValueError:
        kind = str(int(block._kindTag))
    return [ts_str(ts_ms), block._deviceMac or "", "parsed", "", kind, block._sampleRate, block._channelCount,
            block._lostPackageCount, str(counts), text]


def tabulant(bin_path, csv_path=None):
    if not csv_path:
        csv_path = os.path.splitext(bin_path)[0] + ".csv"
    state = {"ctx": None, "mac": "", "rows": 0, "last_ts": 0, "task": None, "universal": False}
    with open(csv_path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, lineterminator="\r\n")
        writer.writerow(HEADER)
        local_buf = queue.Queue()

        def on_data(blocks):
            for block in blocks:
                writer.writerow(parsed_row(state["last_ts"], block))
                state["rows"] += 1

        def on_error(message):
            pass

        def start_pump(loop):
            ctx = state["ctx"]
            state["universal"] = ctx.isUniversalStream
            pump = ctx._processUniversalData if ctx.isUniversalStream else ctx._process_data
            state["task"] = loop.create_task(pump(local_buf, on_data, on_error))

        async def stop_pump():
            state["task"].cancel()
            await asyncio.wait([state["task"]])

        async def feed():
            loop = asyncio.get_running_loop()
            for kind, ts, payload in iter_bin_records(bin_path):
                state["last_ts"] = ts
                ctx = state["ctx"]
                if kind == BIN_RECORD_CONFIG:
                    config = decode_bin_config(payload)
                    if config is None:
                        continue
                    if ctx is None:
                        state["mac"] = config.get("device_mac") or ""
                        ctx = state["ctx"] = ProbelineDataCtx(None, state["mac"], queue.Queue(BLEAK_DATA_QUEUE_MAXSIZE))
                        ctx.load_replay_config(config)
                        ctx._is_data_transfering = True
                        start_pump(loop)
                        continue
                    deadline = time.time() + 10.0
                    while not ctx._rawDataBuffer.empty() and time.time() < deadline:
                        await asyncio.sleep(0.01)
                    await asyncio.sleep(0.05)
                    ctx.load_replay_config(config)
                    if ctx.isUniversalStream != state["universal"]:
                        await stop_pump()
                        start_pump(loop)
                elif kind in (BIN_RECORD_CMD_SEND, BIN_RECORD_CMD_RECV):
                    writer.writerow(cmd_row(kind, ts, state["mac"], payload))
                    state["rows"] += 1
                elif kind == BIN_RECORD_EVENT:
                    writer.writerow([ts_str(ts), state["mac"], "event", payload.hex(),
                                     payload.decode("utf-8", "replace"), "", "", "", "", ""])
                    state["rows"] += 1
                elif kind == BIN_RECORD_DATA:
                    writer.writerow([ts_str(ts), state["mac"], "raw", payload.hex(), "", "", "", "", "", ""])
                    state["rows"] += 1
                    if ctx is not None:
                        while True:
                            try:
                                ctx._rawDataBuffer.put_nowait(payload)
                                break
                            except queue.Full:
                                await asyncio.sleep(0.01)
            ctx = state["ctx"]
            if ctx is not None:
                deadline = time.time() + 30.0
                while not ctx._rawDataBuffer.empty() and time.time() < deadline:
                    await asyncio.sleep(0.05)
                await asyncio.sleep(0.5)
                await stop_pump()

        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(feed())
        finally:
            if state["ctx"] is not None:
                state["ctx"].close()
            loop.close()
    return csv_path

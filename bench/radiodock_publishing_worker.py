"""The BLE worker with its recording replay replaced, for the worker host's bench: a
"replay_bin" request publishes `count` data messages for its device, `interval` seconds
apart, each stamped with the moment it was published (time.perf_counter_ns, a clock both
processes share on Linux), and then replies. Importable by the spawned worker."""

import asyncio
import time

from bench_radiohive import make_block
from sensor.radiohive import Radiohive


class PublishingWorker(Radiohive):
    async def _do_replay_bin(self, cmd):
        block = make_block(8, 16)
        for _ in range(cmd["count"]):
            self._publish("sigframe", device_mac=cmd["device_mac"], data=[block], t_ns=time.perf_counter_ns())
            await asyncio.sleep(cmd["interval"])
        self._publish("command_result", cmd_id=cmd.get("cmd_id"), device_mac=cmd["device_mac"], success=True,
                      result=cmd["count"])

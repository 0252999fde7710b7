# The relay behind the world's pack-sync file channels: a channel's sender
# and receiver meet at the port a channel grant names, each with the
# channel's secret. The relay itself is the loopback one the pack-sync
# tests run (tests/backend/server/filesync/file_channel_fake.py), so the
# world and those tests speak the same wire.
import asyncio
import importlib.util
import os

_RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "backend", "server", "filesync",
                      "file_channel_fake.py")


def _relay_module():
    spec = importlib.util.spec_from_file_location("file_channel_fake", _RELAY)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


async def start(world, host):
    """Starts the relay on a loopback port of its own; the port."""
    def secret_of(channel_id):
        # Read from the relay's threads: a channel a reset dropped is unknown.
        ch = world.file_channels.get(channel_id)
        return ch["grant"]["secret_message"] if ch else None
    return await asyncio.get_running_loop().run_in_executor(None, lambda: _relay_module().serve_relay(secret_of))

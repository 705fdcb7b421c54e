"""The block pool of a data context: its stores, caps and order, what it resets, its
argument checks, and the way the data pump cycles blocks and samples through it."""

import pytest

from sensor.framevault import Framevault
from sensor.sigframe import Sample, Sigframe

SAMPLE_FIELDS = ("_rawData", "_data", "_impedance", "_saturation", "_sampleIndex", "_isLost",
                 "_absTimeStampInSec", "_channelIndex")
DEFAULT_SAMPLE = (0, 0.0, 0.0, 0.0, 0, False, 0.0, 0)


def filled_sample(seed=1):
    s = Sample()
    for name, value in zip(SAMPLE_FIELDS, (seed, seed + 0.5, 2.0 * seed, 0.25, 10 * seed, True,
                                           1e9 + seed, seed % 4)):
        setattr(s, name, value)
    return s


def values(s):
    return tuple(getattr(s, name) for name in SAMPLE_FIELDS)


def filled_block(counts=(2, 1)):
    b = Sigframe()
    b._deviceMac = "AA:BB"
    b._sampleRate = 250.0
    b._lastPackageCounter = 7
    b._startTimeStamp = 99
    seed = 0
    for count in counts:
        channel = []
        for _ in range(count):
            seed += 1
            channel.append(filled_sample(seed))
        b.channelSamples.append(channel)
    return b


def assert_block_at_defaults(b):
    fresh = Sigframe()
    for name in ("_deviceMac", "_kindTag", "_sampleRate", "_channelCount", "_packageIndexLength",
                 "_lastPackageCounter", "_channelMask", "_K", "_startTimeStamp", "_delay",
                 "_startTimeSec"):
        assert getattr(b, name) == getattr(fresh, name), name
    assert len(b.channelSamples) == 0


def drain(pool):
    """Empties the block and sample stores; returns what they held, in order."""
    return ([pool.acquire_sigframe() for _ in range(len(pool._framevault))],
            [pool.acquire_sample() for _ in range(len(pool._sample_pool))])


# --- construction ----------------------------------------------------------------------


@pytest.mark.parametrize("kwargs,counts", [
    ({}, (32, 256, 32, 4096)),
    ({"sigframe_slots": 32, "samples_per_slot": 1024, "flatbuffer_slots": 32,
      "flatbuffer_size": 8192}, (32, 1024, 32, 8192)),
])
def test_pool_builds_its_stores(kwargs, counts):
    pool = Framevault(**kwargs)
    frames, samples, buffers, size = counts
    assert (pool._sigframe_slots, pool._samples_per_slot, pool._flatbuffer_slots,
            pool._flatbuffer_size) == counts
    assert len(pool._framevault) == frames and len(pool._sample_pool) == samples
    assert len(pool._flatbuffer_pool) == buffers
    assert all(type(b) is bytearray and b == bytearray(size) for b in pool._flatbuffer_pool)
    blocks = list(pool._framevault)
    assert len({id(b) for b in blocks}) == frames
    assert all(type(b) is Sigframe and len(b.channelSamples) == 0 for b in blocks)
    assert all(values(s) == DEFAULT_SAMPLE for s in pool._sample_pool)


@pytest.mark.parametrize("args,kwargs,stored", [
    ((2, 3, 1, 16), {}, (2, 3, 1, 16)),
    ((), {"flatbuffer_size": 8, "sigframe_slots": 1}, (1, 256, 32, 8)),
    ((2.9, True, 1.5, 16.99), {}, (2, 1, 1, 16)),
    ((-2.9, False, -1, 0), {}, (-2, 0, -1, 0)),
])
def test_constructor_converts_its_arguments(args, kwargs, stored):
    pool = Framevault(*args, **kwargs)
    assert (pool._sigframe_slots, pool._samples_per_slot, pool._flatbuffer_slots,
            pool._flatbuffer_size) == stored
    assert all(type(v) is int for v in stored)
    assert len(pool._framevault) == max(stored[0], 0)
    assert len(pool._sample_pool) == max(stored[1], 0)
    assert [len(b) for b in pool._flatbuffer_pool] == [stored[3]] * max(stored[2], 0)


@pytest.mark.parametrize("position,name", [(0, "sigframe_slots"), (1, "samples_per_slot"),
                                           (2, "flatbuffer_slots"), (3, "flatbuffer_size")])
@pytest.mark.parametrize("bad,kind", [("8", "str"), (None, "NoneType"), ([1], "list")])
def test_constructor_refuses_a_non_number_naming_it(position, name, bad, kind):
    args = [1, 1, 1, 1]
    args[position] = bad
    message = f"Argument '{name}' has incorrect type (expected int, got {kind})"
    with pytest.raises(TypeError) as exc:
        Framevault(*args)
    assert str(exc.value) == message
    with pytest.raises(TypeError) as exc:
        Framevault(**{name: bad})
    assert str(exc.value) == message


def test_constructor_refuses_surplus_arguments():
    with pytest.raises(TypeError):
        Framevault(1, 2, 3, 4, 5)


def test_negative_buffer_size_fails_when_a_buffer_is_built():
    with pytest.raises(ValueError):
        Framevault(flatbuffer_slots=1, flatbuffer_size=-1)
    pool = Framevault(flatbuffer_slots=0, flatbuffer_size=-1)
    with pytest.raises(ValueError):
        pool.acquire_flatbuffer()


# --- blocks ----------------------------------------------------------------------------------


def test_33rd_block_is_new_and_the_store_caps_at_32():
    pool = Framevault()
    stored = list(pool._framevault)
    lent = [pool.acquire_sigframe() for _ in range(32)]
    assert all(a is b for a, b in zip(lent, stored))
    extra = pool.acquire_sigframe()
    assert type(extra) is Sigframe and all(extra is not b for b in stored)
    assert len(pool._framevault) == 0
    assert_block_at_defaults(extra)
    for b in lent + [extra]:
        pool.release_sigframe(b)
    assert len(pool._framevault) == 32
    assert all(a is b for a, b in zip(pool._framevault, lent))


def test_blocks_come_back_first_in_first_out():
    pool = Framevault(sigframe_slots=2, samples_per_slot=0)
    drain(pool)
    a, b = Sigframe(), Sigframe()  # blocks the pool did not build are taken too
    pool.release_sigframe(a)
    pool.release_sigframe(b)
    assert pool.acquire_sigframe() is a
    assert pool.acquire_sigframe() is b
    assert pool.acquire_sigframe() not in (a, b)


def test_lent_block_is_reset_even_if_changed_in_the_store():
    pool = Framevault(sigframe_slots=1, samples_per_slot=0)
    stored = list(pool._framevault)[0]
    stored._sampleRate = 500.0
    stored._lastPackageCounter = -1
    stored.channelSamples.append([filled_sample()])
    b = pool.acquire_sigframe()
    assert b is stored
    assert_block_at_defaults(b)


def test_returning_3x100_samples_into_a_store_with_room_for_6():
    pool = Framevault()  # 256 samples
    pool.acquire_samples(6)
    assert len(pool._sample_pool) == 250
    blocks_before = len(pool._framevault)
    pool.acquire_sigframe()
    block = filled_block(counts=(100, 100, 100))
    outer = block.channelSamples
    inner = list(outer)
    samples = [s for channel in inner for s in channel]
    kept = [values(s) for s in samples]

    pool.release_sigframe(block)

    store = list(pool._sample_pool)
    assert len(store) == 256
    assert all(a is b for a, b in zip(store[-6:], samples[:6]))  # first channel first
    assert all(values(s) == DEFAULT_SAMPLE for s in samples[:6])
    assert [values(s) for s in samples[6:]] == kept[6:]  # dropped unchanged
    assert block.channelSamples is outer and len(outer) == 0
    assert [len(c) for c in inner] == [100, 100, 100]  # inner lists left as they were
    assert_block_at_defaults(block)
    assert len(pool._framevault) == blocks_before
    assert list(pool._framevault)[-1] is block


def test_released_block_is_reset_and_dropped_when_the_store_is_full():
    pool = Framevault(sigframe_slots=1, samples_per_slot=1)
    block = filled_block(counts=(2,))
    pool.release_sigframe(block)
    assert_block_at_defaults(block)
    assert len(pool._framevault) == 1 and list(pool._framevault)[0] is not block


def test_release_none_changes_nothing():
    pool = Framevault(sigframe_slots=2, samples_per_slot=3)
    before = list(pool._framevault), list(pool._sample_pool)
    assert pool.release_sigframe(None) is None
    after = list(pool._framevault), list(pool._sample_pool)
    assert [[id(o) for o in store] for store in before] == [[id(o) for o in store] for store in after]


@pytest.mark.parametrize("bad", [Sample(), [], "block"])
def test_release_sigframe_refuses_what_is_not_a_block(bad):
    pool = Framevault(sigframe_slots=2)
    drain(pool)
    with pytest.raises(TypeError):
        pool.release_sigframe(bad)
    assert len(pool._framevault) == 0


def test_zero_block_slots_builds_and_keeps_no_block():
    pool = Framevault(sigframe_slots=0, samples_per_slot=4)
    assert len(pool._framevault) == 0
    a, b = pool.acquire_sigframe(), pool.acquire_sigframe()
    assert a is not b
    a._deviceMac = "AA"
    a._channelSamples = [pool.acquire_samples(3)]
    pool.release_sigframe(a)
    assert len(pool._framevault) == 0
    assert_block_at_defaults(a)
    assert len(pool._sample_pool) == 4  # its samples still go back
    assert pool.acquire_sigframe() is not a


# --- samples ----------------------------------------------------------------------------------


@pytest.mark.parametrize("count,expected", [(0, 0), (-3, 0), (2.9, 2), (True, 1), (3, 3)])
def test_acquire_samples_count(count, expected):
    pool = Framevault(samples_per_slot=2)
    got = pool.acquire_samples(count)
    assert type(got) is list and len(got) == expected
    assert all(type(s) is Sample and values(s) == DEFAULT_SAMPLE for s in got)
    assert len({id(s) for s in got}) == expected
    assert len(pool._sample_pool) == max(2 - expected, 0)


@pytest.mark.parametrize("bad,kind", [("2", "str"), (None, "NoneType")])
def test_acquire_samples_refuses_a_non_number(bad, kind):
    pool = Framevault(samples_per_slot=2)
    with pytest.raises(TypeError) as exc:
        pool.acquire_samples(bad)
    assert str(exc.value) == f"Argument 'count' has incorrect type (expected int, got {kind})"
    assert len(pool._sample_pool) == 2


def test_samples_come_from_the_store_first_in_first_out_then_new():
    pool = Framevault(samples_per_slot=2)
    stored = list(pool._sample_pool)
    first, second, third = pool.acquire_sample(), pool.acquire_sample(), pool.acquire_sample()
    assert first is stored[0] and second is stored[1]
    assert third is not first and third is not second
    pool.release_samples([third, first])
    assert pool.acquire_sample() is third and pool.acquire_sample() is first


def test_release_samples_skips_none_and_keeps_the_callers_list():
    pool = Framevault(samples_per_slot=3)
    drain(pool)
    a, b = filled_sample(1), filled_sample(2)
    given = [None, a, None, b, None]
    assert pool.release_samples(given) is None
    assert given == [None, a, None, b, None]
    store = list(pool._sample_pool)
    assert len(store) == 2 and store[0] is a and store[1] is b
    assert values(a) == values(b) == DEFAULT_SAMPLE


def test_release_samples_drops_unchanged_at_a_full_store():
    pool = Framevault(samples_per_slot=1)
    a, b = filled_sample(1), filled_sample(2)
    pool.release_samples([a])  # store already full
    assert values(a) == values(filled_sample(1))
    pool.acquire_sample()
    pool.release_samples([a, b])
    assert values(a) == DEFAULT_SAMPLE and values(b) == values(filled_sample(2))
    assert list(pool._sample_pool)[0] is a


def test_release_samples_takes_a_blocks_channel_list():
    pool = Framevault(samples_per_slot=4)
    drain(pool)
    block = filled_block(counts=(3,))
    samples = list(block.channelSamples[0])
    pool.release_samples(block.channelSamples[0])
    assert all(a is b for a, b in zip(pool._sample_pool, samples))
    assert len(block.channelSamples[0]) == 3


@pytest.mark.parametrize("bad,kind", [
    ((Sample(),), "tuple"),
    (None, "NoneType"),
    (type("SampleBatch", (list,), {})(), "SampleBatch"),
    ({Sample()}, "set"),
])
def test_release_samples_refuses_anything_but_a_list(bad, kind):
    pool = Framevault(samples_per_slot=2)
    drain(pool)
    with pytest.raises(TypeError) as exc:
        pool.release_samples(bad)
    assert str(exc.value) == f"Argument 'samples' has incorrect type (expected list, got {kind})"
    assert len(pool._sample_pool) == 0


def test_release_samples_refuses_an_entry_that_is_not_a_sample():
    pool = Framevault(samples_per_slot=4)
    drain(pool)
    a = filled_sample()
    with pytest.raises(TypeError):
        pool.release_samples([a, "x"])
    assert list(pool._sample_pool) == [a]  # the ones before it stay stored


def test_sample_lent_again_carries_no_old_value():
    pool = Framevault(samples_per_slot=1)
    s = pool.acquire_sample()
    for name, value in zip(SAMPLE_FIELDS, values(filled_sample(5))):
        setattr(s, name, value)
    pool.release_samples([s])
    assert values(s) == DEFAULT_SAMPLE
    s._rawData = 42  # touched in the store: reset again on lending
    again = pool.acquire_sample()
    assert again is s and values(again) == DEFAULT_SAMPLE


# --- byte buffers ---------------------------------------------------------------------------


def test_buffers_from_the_store_are_empty_new_ones_full_size():
    pool = Framevault(flatbuffer_slots=2, flatbuffer_size=16)
    stored = list(pool._flatbuffer_pool)
    first, second = pool.acquire_flatbuffer(), pool.acquire_flatbuffer()
    assert first is stored[0] and second is stored[1]
    assert first == bytearray() and second == bytearray()
    fresh = pool.acquire_flatbuffer()
    assert type(fresh) is bytearray and fresh == bytearray(16)
    assert pool.acquire_flatbuffer() is not fresh


def test_returned_buffer_is_stored_emptied_in_order_and_dropped_when_full():
    pool = Framevault(flatbuffer_slots=2, flatbuffer_size=4)
    pool.acquire_flatbuffer()
    a, b = bytearray(b"abc"), bytearray(b"xyz")
    assert pool.release_flatbuffer(a) is None
    assert a == bytearray() and list(pool._flatbuffer_pool)[-1] is a
    pool.release_flatbuffer(b)  # store full again: dropped unchanged
    assert b == bytearray(b"xyz") and len(pool._flatbuffer_pool) == 2
    pool.acquire_flatbuffer()
    assert pool.acquire_flatbuffer() is a


@pytest.mark.parametrize("bad,kind", [
    (b"abc", "bytes"),
    (None, "NoneType"),
    (type("Buffer", (bytearray,), {})(b"a"), "Buffer"),
    (memoryview(bytearray(2)), "memoryview"),
])
def test_release_flatbuffer_refuses_anything_but_a_bytearray(bad, kind):
    pool = Framevault(flatbuffer_slots=2)
    pool.acquire_flatbuffer()
    with pytest.raises(TypeError) as exc:
        pool.release_flatbuffer(bad)
    assert str(exc.value) == f"Argument 'buf' has incorrect type (expected bytearray, got {kind})"
    assert len(pool._flatbuffer_pool) == 1


# --- the data pump's cycle --------------------------------------------------------------------


def test_batch_and_delivery_cycle_reuses_the_pools_objects():
    pool = Framevault(sigframe_slots=4, samples_per_slot=16)
    first_blocks = list(pool._framevault)
    first_samples = list(pool._sample_pool)
    for round_ in range(5):
        # Decoder: samples from the pool into a batch block.
        batch = pool.acquire_sigframe()
        batch._deviceMac = "AA"
        batch._sampleRate = 250.0
        batch._channelSamples = [[], []]
        for i in range(8):
            s = pool.acquire_sample()
            s._sampleIndex = round_ * 8 + i
            s._rawData = -i
            batch.channelSamples[i % 2].append(s)
        encoded = batch.to_flatbuffers()
        pool.release_sigframe(batch)
        # Delivery: rebuilt from the pool; published blocks are never returned.
        out = Sigframe.from_flatbuffers_pooled(encoded, pool.acquire_sigframe(), pool)
        out._startTimeStamp, out._delay, out._startTimeSec = 1000, 20, 1.0
        assert out.getDeviceMac() == "AA" and [len(c) for c in out.channelSamples] == [4, 4]
        assert [out.getSampleIndex(0, i) for i in range(4)] == [round_ * 8 + 2 * i for i in range(4)]
        assert out.getRawData(1, 3) == -7
        assert out.getStartTimeStamp() == 1000
        if round_ == 0:
            assert any(out is b for b in first_blocks)
            decoded = [s for c in out.channelSamples for s in c]
            assert all(any(d is s for s in first_samples) for d in decoded)


def test_a_pool_in_a_cycle_through_its_buffer_store_is_collected():
    import gc

    freed = []

    class Marker:
        def __del__(self):
            freed.append(True)

    pool = Framevault(flatbuffer_slots=1)
    pool._flatbuffer_pool.extend([pool, Marker()])
    del pool
    gc.collect()
    assert freed == [True]

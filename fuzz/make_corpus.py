#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are wire examples: the APCI frames of the link procedures and the
monitoring ASDUs the master decodes, in their usual and their edge forms.
Run it again after changing it; libFuzzer only reads the files it writes.
"""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CP56 = bytes.fromhex("D5DD220C110518")  # 2024-05-17 12:34:56.789


def ioa(n):
    return bytes([n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF])


def asdu(type_id, vsq, cot, objects, ca=1):
    return bytes([type_id, vsq, cot, 0, ca & 0xFF, ca >> 8]) + objects


def iframe(body, ns=0, nr=0):
    return bytes([0x68, len(body) + 4, (ns << 1) & 0xFE, (ns >> 7) & 0xFF, (nr << 1) & 0xFE, (nr >> 7) & 0xFF]) + body


def u(code):
    return bytes([0x68, 4, code, 0, 0, 0])


def s(nr):
    return bytes([0x68, 4, 1, 0, (nr << 1) & 0xFE, (nr >> 7) & 0xFF])


ASDUS = {
    "sp": asdu(1, 2, 3, ioa(10) + b"\x01" + ioa(11) + b"\x80"),
    "sp_sq": asdu(1, 0x83, 20, ioa(100) + b"\x00\x01\x81"),
    "dp": asdu(3, 1, 3, ioa(110) + b"\x82"),
    "nva": asdu(9, 2, 3, ioa(20) + b"\x00\x40\x00" + ioa(21) + b"\x00\x80\x10"),
    "sva": asdu(11, 1, 3, ioa(30) + b"\xff\xff\x00"),
    "float": asdu(13, 1, 3, ioa(40) + b"\x00\x00\x80\x3f\x00"),
    "float_sq": asdu(13, 0x83, 20, ioa(1000) + b"\x00\x00\x80\x3f\x00" * 3),
    "sp_time": asdu(30, 1, 3, ioa(101) + b"\x01" + CP56),
    "sp_time_cut": asdu(30, 1, 3, ioa(101) + b"\x01" + CP56[:5]),
    "dp_time": asdu(31, 1, 3, ioa(111) + b"\x01" + CP56),
    "nva_time": asdu(34, 1, 3, ioa(50) + b"\x00\x40\x00" + CP56),
    "sva_time": asdu(35, 1, 3, ioa(51) + b"\x10\x00\x00" + CP56),
    "float_time": asdu(36, 1, 3, ioa(52) + b"\x00\x00\x80\x3f\x00" + CP56),
    "gi_con": asdu(100, 1, 7, ioa(0) + b"\x14"),
    "gi_term": asdu(100, 1, 10, ioa(0) + b"\x14"),
    "gi_neg": asdu(100, 1, 0x47, ioa(0) + b"\x14"),
    "bitstring": asdu(7, 1, 3, ioa(60) + b"\x01\x02\x03\x04\x00"),
    "step": asdu(5, 1, 3, ioa(61) + b"\x05\x00"),
    "step_neg_sq": asdu(5, 0x83, 20, ioa(62) + b"\x7f\x80\xc0\x10\x3f\x01"),
    "step_time": asdu(32, 1, 3, ioa(63) + b"\x85\x00" + CP56),
    "bitstring_top": asdu(7, 0x82, 20, ioa(64) + b"\x00\x00\x00\x80\x00" + b"\xff\xff\xff\xff\x80"),
    "bitstring_time": asdu(33, 1, 3, ioa(66) + b"\x78\x56\x34\x12\x40" + CP56),
    "counter": asdu(15, 2, 37, ioa(70) + b"\x40\xe2\x01\x00\x03" + ioa(71) + b"\xff\xff\xff\xff\xa0"),
    "counter_sq": asdu(15, 0x83, 37, ioa(72) + b"\x01\x00\x00\x00\x00" + b"\x02\x00\x00\x00\x40" * 2),
    "counter_time": asdu(37, 1, 3, ioa(75) + b"\x01\x00\x00\x00\x21" + CP56),
    "counter_time_cut": asdu(37, 1, 3, ioa(75) + b"\x01\x00\x00\x00\x21" + CP56[:3]),
    "status_change": asdu(20, 1, 20, ioa(76) + b"\x34\x12\xff\xff\x90"),
    "nva_no_quality": asdu(21, 0x83, 20, ioa(77) + b"\x00\x40\x00\x80\xff\x7f"),
    "single_command_con": asdu(45, 1, 7, ioa(10) + b"\x01"),
    "setpoint_time_term": asdu(63, 1, 10, ioa(40) + b"\x00\x00\x80\x3f\x00" + CP56),
    "counter_interrogation_con": asdu(101, 1, 7, ioa(0) + b"\x05"),
    "end_of_init": asdu(70, 1, 4, ioa(0) + b"\x00"),
    "clock": asdu(103, 1, 7, ioa(0) + CP56),
    "wrong_cot": asdu(1, 1, 6, ioa(10) + b"\x01"),
    "wrong_ca": asdu(13, 1, 3, ioa(40) + b"\x00\x00\x80\x3f\x00", ca=2),
    "unsupported": asdu(2, 1, 3, ioa(10) + b"\x01\x00\x00\x00"),
    "file": asdu(120, 1, 13, ioa(0) + b"\x00\x00\x00\x00\x00\x00"),
    "count_127_short": asdu(13, 0x7F, 3, ioa(40)),
    "sq_127": asdu(1, 0xFF, 20, ioa(0xFFFFFE) + bytes(127)),
}

STREAMS = {
    "startdt_con": u(0x0B),
    "testfr": u(0x43) + u(0x83),
    "stopdt": u(0x13) + u(0x23),
    "s_frames": s(5) + s(300) + s(32767),
    "garbage_then_con": b"\xff\xff" + u(0x0B),
    "short_apdu": bytes.fromhex("68020100") + u(0x0B),
    "unknown_u": bytes.fromhex("680403000000"),
    "lone_start": b"\x68",
    "split_len": bytes.fromhex("680E0000"),
    # N(R) 0: the interrogation may not have gone out yet when these arrive.
    "interrogation": u(0x0B)
    + iframe(ASDUS["gi_con"], 0, 0)
    + b"".join(iframe(ASDUS[k], i + 1, 0) for i, k in enumerate(["sp", "dp", "nva", "sva", "float", "float_sq"]))
    + iframe(ASDUS["gi_term"], 7, 0),
    "timed": u(0x0B) + b"".join(iframe(ASDUS[k], i) for i, k in enumerate(
        ["sp_time", "dp_time", "nva_time", "sva_time", "float_time", "sp_time_cut"])),
    "new_types": u(0x0B) + b"".join(iframe(ASDUS[k], i) for i, k in enumerate(
        ["step_neg_sq", "step_time", "bitstring_top", "bitstring_time", "counter", "counter_sq", "counter_time",
         "status_change", "nva_no_quality", "single_command_con", "counter_interrogation_con", "end_of_init"])),
    # Replies to the fuzz target's command tags: select and execute
    # confirmations, terminations, refusals, one for no pending command,
    # clock synchronisation and counter interrogation replies.
    "command_replies": u(0x0B) + b"".join(iframe(a, i) for i, a in enumerate([
        asdu(45, 1, 7, ioa(10) + b"\x01"),
        asdu(45, 1, 10, ioa(10) + b"\x01"),
        asdu(45, 1, 7, ioa(11) + b"\x84"),
        asdu(45, 1, 7, ioa(11) + b"\x04"),
        asdu(45, 1, 0x47, ioa(11) + b"\x04"),
        asdu(46, 1, 0x6F, ioa(110) + b"\x82"),
        asdu(48, 1, 0x2C, ioa(20) + b"\x00\x40\x00"),
        asdu(50, 1, 7, ioa(40) + b"\x00\x00\x80\x3f\x83"),
        asdu(50, 1, 7, ioa(40) + b"\x00\x00\x80\x3f\x03"),
        asdu(51, 1, 7, ioa(60) + b"\x07\x00\x00\x00"),
        asdu(58, 1, 7, ioa(101) + b"\x81" + CP56),
        asdu(63, 1, 10, ioa(40) + b"\x00\x00\x80\x3f\x00" + CP56),
        asdu(45, 1, 7, ioa(999) + b"\x01"),
        asdu(45, 1, 7, b"\x0a\x00"),
        asdu(103, 1, 7, ioa(0) + CP56),
        asdu(103, 1, 0x47, ioa(0) + CP56),
        asdu(101, 1, 7, ioa(0) + b"\x05"),
        asdu(101, 1, 10, ioa(0) + b"\x05"),
    ])),
    "burst_20": u(0x0B) + b"".join(iframe(ASDUS["float"], i) for i in range(20)),
    "wrap": iframe(ASDUS["sp"], 32767, 32767) + iframe(ASDUS["sp"], 0, 0),
    "max_len": iframe(asdu(13, 0x1E, 3, b"".join(ioa(1000 + i) + b"\x00\x00\x80\x3f\x00" for i in range(30)))),
    "len_255": bytes([0x68, 0xFF, 0, 0, 0, 0]) + bytes(253),
    "empty_i": iframe(b""),
    # Refused by the link checks: a gap and a repeat in N(S), an N(R) beyond
    # what was sent, an I-frame before STARTDT con, unsolicited confirmations.
    "ns_gap": u(0x0B) + iframe(ASDUS["float"], 0) + iframe(ASDUS["float"], 2),
    "ns_repeat": u(0x0B) + iframe(ASDUS["float"], 0) + iframe(ASDUS["float"], 0),
    "nr_beyond": u(0x0B) + iframe(ASDUS["float"], 0, 5) + s(7),
    "i_before_startdt": iframe(ASDUS["float"], 0) + u(0x0B),
    "unsolicited_con": u(0x0B) + u(0x23) + u(0x0B) + u(0x83) + iframe(ASDUS["float"], 0),
}


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    for t in ("fuzz_parse_asdu", "fuzz_rx_stream", "fuzz_rx_stream_tls", "fuzz_config"):
        shutil.rmtree(os.path.join(HERE, "corpus", t), ignore_errors=True)
    for name, data in ASDUS.items():
        write("fuzz_parse_asdu", name, data)
    # Octet 0 of a stream input says how it arrives (see fuzz_rx_stream.cpp):
    # 0xFF: through the socket in pieces of 16257 octets; 0x7F: appended to
    # the receive buffer in pieces of 509; 0x00: one octet at a time; 0x01:
    # five octets; 0x81: through the socket in pieces of 129.
    for name, data in STREAMS.items():
        write("fuzz_rx_stream", name + "_socket", b"\xff" + data)
        write("fuzz_rx_stream", name, b"\x7f" + data)
    write("fuzz_rx_stream", "interrogation_trickle", b"\x00" + STREAMS["interrogation"])
    write("fuzz_rx_stream", "burst_split5", b"\x01" + STREAMS["burst_20"])
    long_burst = u(0x0B) + b"".join(iframe(ASDUS["float_sq"], i % 32768) for i in range(300))
    write("fuzz_rx_stream", "long_burst_socket_129", b"\x81" + long_burst)
    write("fuzz_rx_stream", "long_burst_socket", b"\xff" + long_burst)
    # fuzz_rx_stream_tls (see its source): 0x7F: application data in pieces
    # of 16257 octets; 0x01: pieces of 129, a record boundary in most APDUs;
    # 0x80: raw octets into the record layer after the handshake.
    for name, data in STREAMS.items():
        write("fuzz_rx_stream_tls", name, b"\x7f" + data)
    write("fuzz_rx_stream_tls", "long_burst_129", b"\x01" + long_burst)
    write("fuzz_rx_stream_tls", "raw_plain_frames", b"\x80" + STREAMS["burst_20"])
    write("fuzz_config", "annotated.xml", open(os.path.join(ROOT, "examples", "driver-config-annotated.xml"), "rb").read())
    write("fuzz_config", "small.xml", SMALL_CONFIG.encode())
    write("fuzz_config", "no_tags.xml", SMALL_CONFIG.split("<Tags>")[0].encode() + b"</Options>\n")
    write("fuzz_config", "entities.xml", SMALL_CONFIG.replace("RTU1", "R&amp;T&#x55;1").encode())


SMALL_CONFIG = """<?xml version="1.0"?>
<Options>
  <Version>1.0</Version>
  <GlobalOptions><PhysicalLayer>1</PhysicalLayer><LogLevel>0</LogLevel><MaxMasters>4</MaxMasters></GlobalOptions>
  <Masters>
    <MasterConnection masterId="1" name="RTU1">
      <Network><IpAddress>127.0.0.1</IpAddress><Port>2404</Port></Network>
      <Protocol><SlaveAddress>1</SlaveAddress><GiInterval>60</GiInterval>
        <WindowParameters><K>12</K><W>8</W></WindowParameters>
        <Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers></Protocol>
    </MasterConnection>
    <MasterConnection masterId="2" name="">
      <Network><IpAddress>127.0.0.2</IpAddress><Port>70000</Port></Network>
      <Protocol><SlaveAddress>70000</SlaveAddress><GiInterval>-1</GiInterval>
        <WindowParameters><K>12</K><W>8</W></WindowParameters>
        <Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3></Timers></Protocol>
    </MasterConnection>
  </Masters>
  <Tags>
    <Tag Name="A" Type="AI" masterId="1" IOA="100" Class="2" Log="1" Store="1" Period="0" Init="0"/>
    <Tag Name="B" Type="FI" masterId="1" IOA="-1"/>
    <Tag Name="A" Type="DI" masterId="1" IOA="101"/>
    <Tag Name="C" Type="ai" masterId="2" IOA="100"/>
    <Tag Name="D" Type="DPI" masterId="9" IOA="1"/>
    <Tag Type="DI" masterId="1" IOA="5"/>
  </Tags>
</Options>
"""

if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the fuzzers' starting inputs: one folder per fuzzer, named as its source file.

Run from anywhere; the folders beside this script are rewritten. The inputs are small, valid
examples of what each fuzzer reads, so mutation starts inside the formats instead of at noise.
"""
import json
import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent

CONNECTION = "urn:x-cast:com.google.cast.tp.connection"
HEARTBEAT = "urn:x-cast:com.google.cast.tp.heartbeat"
RECEIVER = "urn:x-cast:com.google.cast.receiver"
MEDIA = "urn:x-cast:com.google.cast.media"
WEBRTC = "urn:x-cast:com.google.cast.webrtc"


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def text_field(key, s):
    b = s.encode()
    return bytes([key]) + varint(len(b)) + b


def record(source, destination, ns, payload):
    """One message as it travels on the TLS stream, without its length prefix."""
    if not isinstance(payload, str):
        payload = json.dumps(payload, separators=(",", ":"))
    return (b"\x08\x00" + text_field(0x12, source) + text_field(0x1A, destination) + text_field(0x22, ns)
            + b"\x28\x00" + text_field(0x32, payload))


def framed(rec):
    return struct.pack(">I", len(rec)) + rec


RECEIVER_STATUS = {
    "type": "RECEIVER_STATUS", "requestId": 1,
    "status": {"applications": [{"appId": "0F5096E8", "displayName": "Screen Mirroring", "sessionId": "s-1",
                                 "transportId": "web-5", "namespaces": [{"name": WEBRTC}]}],
               "volume": {"level": 0.5, "muted": False}}}
RECEIVER_IDLE = {"type": "RECEIVER_STATUS", "requestId": 2, "status": {"volume": {"level": 1.0}}}
MEDIA_STATUS = {
    "type": "MEDIA_STATUS", "requestId": 3,
    "status": [{"mediaSessionId": 7, "playerState": "PLAYING", "currentTime": 12.5, "playbackRate": 1,
                "media": {"contentId": "http://127.0.0.1:8000/tok/a.mp4", "duration": 3000.0}}]}
MEDIA_FINISHED = {
    "type": "MEDIA_STATUS",
    "status": [{"mediaSessionId": 7, "playerState": "IDLE", "idleReason": "FINISHED", "currentTime": 3000.0}]}
ANSWER = {"type": "ANSWER", "seqNum": 1, "result": "ok",
          "answer": {"udpPort": 51000, "sendIndexes": [0, 1], "ssrcs": [5, 6],
                     "constraints": {"video": {"maxDimensions": {"width": 1920, "height": 1080, "frameRate": "30"},
                                               "maxBitRate": 8000000}}}}
ANSWER_ERROR = {"type": "ANSWER", "seqNum": 1, "result": "error", "error": {"code": 1, "description": "busy"}}
LAUNCH_ERROR = {"type": "LAUNCH_ERROR", "requestId": 4, "reason": "NOT_FOUND"}


def cast_records():
    return {
        "connect": record("sender-0", "receiver-0", CONNECTION, {"type": "CONNECT"}),
        "ping": record("receiver-0", "sender-0", HEARTBEAT, {"type": "PING"}),
        "receiver-status": record("receiver-0", "sender-0", RECEIVER, RECEIVER_STATUS),
        "media-status": record("web-5", "sender-0", MEDIA, MEDIA_STATUS),
        "answer": record("web-5", "sender-0", WEBRTC, ANSWER),
    }


def be16(n):
    return struct.pack(">H", n)


def be32(n):
    return struct.pack(">I", n)


def rtcp(count, kind, body):
    assert len(body) % 4 == 0
    return bytes([0x80 | count, kind]) + be16(len(body) // 4) + body


def rtcp_packets():
    sender_report = rtcp(0, 200, be32(5) + be32(0xE1234567) + be32(0x89ABCDEF) + be32(90000) + be32(120) + be32(96000))
    block = be32(5) + bytes([12]) + b"\x00\x00\x07" + be32(4242) + be32(30) + be32(0x45678000) + be32(6553)
    receiver_report = rtcp(1, 201, be32(6) + block)
    picture_loss = rtcp(1, 206, be32(6) + be32(5))
    losses = bytes([3]) + be16(0xFFFF) + b"\x00" + bytes([4]) + be16(2) + b"\x05"
    cast_feedback = rtcp(15, 206, be32(6) + be32(5) + b"CAST" + bytes([2, 2]) + be16(400) + losses)
    return {
        "sender-report": sender_report,
        "receiver-report": receiver_report,
        "picture-loss": picture_loss,
        "cast-feedback": cast_feedback,
        "compound": receiver_report + cast_feedback,
    }


def file_requests():
    token = "0f8fad5b-d9cb-469f-a165-70867728950e"
    heads = {
        "whole": f"GET /{token}/movie.mp4 HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n",
        "range": f"GET /{token}/movie.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=100-199\r\n\r\n",
        "open-range": f"GET /{token}/seg%201.m4s HTTP/1.1\r\nRange: bytes=1000-\r\nConnection: close\r\n\r\n",
        "suffix-range": f"HEAD /{token}/subs.vtt HTTP/1.1\r\nrange: BYTES=-500\r\n\r\n",
    }
    # First byte: the piece size less one; then the file size as the fuzzer reads it (little-endian).
    return {name: bytes([7]) + struct.pack("<Q", 1_000_000) + head.encode() for name, head in heads.items()}


def probe_outputs():
    movie = {
        "streams": [
            {"index": 0, "codec_name": "h264", "codec_type": "video", "profile": "High", "width": 1920,
             "height": 1080, "pix_fmt": "yuv420p", "r_frame_rate": "24000/1001", "bit_rate": "6000000",
             "disposition": {"default": 1, "attached_pic": 0}},
            {"index": 1, "codec_name": "aac", "codec_type": "audio", "channels": 2, "sample_rate": "48000",
             "tags": {"language": "eng", "title": "Stereo"}, "disposition": {"default": 1}},
            {"index": 2, "codec_name": "ac3", "codec_type": "audio", "channels": 6, "tags": {"language": "fra"}},
            {"index": 3, "codec_name": "subrip", "codec_type": "subtitle", "tags": {"language": "eng"}},
        ],
        "format": {"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "duration": "5400.250000", "bit_rate": "6500000"},
    }
    hdr = {
        "streams": [{"index": 0, "codec_name": "hevc", "codec_type": "video", "width": 3840, "height": 2160,
                     "color_transfer": "smpte2084", "color_primaries": "bt2020", "pix_fmt": "yuv420p10le"},
                    {"index": 1, "codec_name": "opus", "codec_type": "audio", "channels": 2}],
        "format": {"format_name": "matroska,webm", "duration": "60.0"},
    }
    song = {
        "streams": [{"index": 0, "codec_name": "mp3", "codec_type": "audio", "channels": 2, "sample_rate": "44100"},
                    {"index": 1, "codec_name": "mjpeg", "codec_type": "video", "width": 500, "height": 500,
                     "disposition": {"attached_pic": 1}}],
        "format": {"format_name": "mp3", "duration": "215.3", "tags": {"title": "Song"}},
    }
    return {name: json.dumps(doc, indent=1).encode() for name, doc in
            {"movie": movie, "hdr": hdr, "song-with-cover": song}.items()}


def media_statuses():
    seeds = {name: json.dumps(doc).encode() for name, doc in {
        "media-status": MEDIA_STATUS, "media-finished": MEDIA_FINISHED,
        "receiver-status": RECEIVER_STATUS, "receiver-idle": RECEIVER_IDLE}.items()}
    seeds["media-status-record"] = record("web-5", "sender-0", MEDIA, MEDIA_STATUS)
    return seeds


def mirror_replies():
    return {name: json.dumps(doc).encode() for name, doc in {
        "answer": ANSWER, "answer-error": ANSWER_ERROR, "receiver-status": RECEIVER_STATUS,
        "launch-error": LAUNCH_ERROR}.items()}


def settings_files():
    settings = {"bitrate": 8, "resolution": "1080p", "fps": 30, "audio": True, "delayMs": 400,
                "lastDevice": {"id": "a1b2c3", "name": "Living Room TV"}, "recentFiles": ["/home/u/a.mp4"]}
    return {"settings": json.dumps(settings, indent=2).encode(), "empty-object": b"{}"}


def subtitles():
    vtt = ("WEBVTT\n\n00:00:01.000 --> 00:00:04.500\nHello\n\n"
           "1\n00:01:02.250 --> 00:01:05.000 line:90%\nSecond cue\r\nacross two lines\n\n"
           "01:02:03.004 --> 01:02:04.000\nLast\n")
    # Eight bytes of the offset (a double, as the fuzzer reads it), then the text.
    return {"shift-forward": struct.pack("<d", 60.0) + vtt.encode(),
            "shift-back": struct.pack("<d", -2.5) + vtt.encode()}


def main():
    stream = b"".join(framed(r) for r in cast_records().values())
    seeds = {
        "CastRecordDecode": cast_records(),
        # First byte: the piece size less one.
        "CastFraming": {"one-piece": b"\xff" + stream, "small-pieces": b"\x06" + stream},
        "RtcpParser": rtcp_packets(),
        "FileServerRequest": file_requests(),
        "MediaProbeJson": probe_outputs(),
        "MediaStatus": media_statuses(),
        "MirrorReplies": mirror_replies(),
        "SettingsFile": settings_files(),
        "WebVttShift": subtitles(),
    }
    for fuzzer, files in seeds.items():
        folder = HERE / fuzzer
        folder.mkdir(exist_ok=True)
        for old in folder.iterdir():
            old.unlink()
        for name, data in files.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()

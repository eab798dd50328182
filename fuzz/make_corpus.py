#!/usr/bin/env python3
"""Writes the seed inputs of jni_session_fuzzer into fuzz/corpus/.

Each seed is a readable list of events in the harness's input format (see
jni_session_fuzzer.cpp): a flags byte, then per event an opcode and its
argument bytes, choices given as indexes into the harness's tables.
"""
import os
import struct

OP = dict(create=0, setParam=1, start=2, stop=3, seek=4, release=5, polls=6, post=7, deliverNow=8,
          buffer=9, react=10, answer=11, estimate=12, clearReactions=13, stopWaits=14,
          releaseOnReset=15, releaseListener=16, blockSize=17)
CLIENT_OP = dict(SetInputMedia=0, SetOutputMedia=1, OnBufferAvailable=2, SetParameter=3, SetListener=4,
                 GetEstimatedFileSize=5, Start=6, SeekTo=7, Stop=8, Reset=9)
MSG = dict(STARTED=0, BUFFERING=1, COMPLETE=2, SEEK_COMPLETE=3, ERROR=4, INFO=5, ZERO=6, FIVE=7, UNLISTED=8)
ERR = dict(UNKNOWN=0, START_FAIL=1, SERVER_DIED=2, UNDEFINED=3)
INFO = dict(OUTPUT_BUFFER=0, NOT_SEEKABLE=1, UNDERRUN=2, UNLISTED=3)
VAL = {0: 0, 9: 1, 26320: 2, 188: 3, -4012: 4, -4100: 5, -1: 6, 10: 7, 26321: 8, 1: 9, 5: 10, -4011: 11,
       -4013: 12, 7: 13}
INDEX = {i: i for i in range(11)}
INDEX[-1] = 11
LENGTH = {26320: 0, 188: 1, 0: 2, 1: 3, 5000: 4, 26321: 5, -1: 6}
STATUS = {0: 0, -1: 2, -19: 3, -22: 4, 1: 5}
ESTIMATE = {1000000: 0, 0: 1, -1: 2, 26320: 3, '3GiB': 4, '4GiB+5': 5, 'max': 6, 'min': 7}
SEEK_MSEC = {0: 0, 1000: 1, -1: 2}
SEEK_BYTE = {0: 0, 4294967301: 1, 2147483648: 2, -1: 3}


def note(msg, ext1=0, payload=None):
    out = [MSG[msg]]
    if msg == 'ERROR':
        out.append(ERR[ext1])
    elif msg == 'INFO':
        out.append(INFO[ext1])
    else:
        out.append(ext1)
    out.append(1 if payload is not None else 0)
    values = payload or []
    out.append(len(values))
    for v in values:
        out.append(VAL[v])
    return out


def set_param(fmt=0, size=0, bitrate=0, src=1, dest=1, name=b''):
    out = [OP['setParam'], fmt, size, bitrate, src]
    out.append(dest)
    if dest == 3:
        out += [len(name) * 255 // 300 + 1] + list(name)
    return out


def ev(name, *args):
    return [OP[name]] + list(args)


def buffer(index, length, inside=False, fill=0x47):
    return ev('buffer', INDEX[index], LENGTH[length], 1 if inside else 0, fill)


def react(op, n, inside=True, once=True):
    return [OP['react'], CLIENT_OP[op]] + n + [1 if inside else 0, 1 if once else 0]


SEEDS = {
    'full_run': [0x0F, *ev('create'), *set_param(), *ev('start'), *ev('post', *note('STARTED')),
                 *buffer(0, 26320), *buffer(1, 188), *ev('polls'), *ev('seek', SEEK_MSEC[0], SEEK_BYTE[0]),
                 *ev('post', *note('SEEK_COMPLETE')), *buffer(2, 5000), *ev('post', *note('COMPLETE')),
                 *ev('polls'), *ev('stop'), *ev('release'), *ev('blockSize')],
    'error_then_fills': [0, *ev('create'), *set_param(), *ev('start'), *ev('post', *note('STARTED')),
                         *buffer(0, 26320), *ev('post', *note('ERROR', 'UNKNOWN', [-4012])),
                         *buffer(1, 188), *buffer(2, 26320), *ev('polls'), *ev('stop'), *ev('release'),
                         *ev('create'), *set_param(dest=2), *ev('start'),
                         *ev('post', *note('ERROR', 'SERVER_DIED', [-4100])), *ev('stop'), *ev('release')],
    'inside_calls': [0, *ev('create'), *set_param(), *react('Start', note('STARTED')), *ev('start'),
                     *react('SeekTo', note('SEEK_COMPLETE')), *ev('seek', SEEK_MSEC[1000], SEEK_BYTE[4294967301]),
                     *react('OnBufferAvailable', note('INFO', 'OUTPUT_BUFFER', [9, 188])), *buffer(3, 188),
                     *react('Stop', note('ERROR', 'START_FAIL', [-4100])), *ev('stop'), *ev('release')],
    'client_failures': [0, *ev('create'), *set_param(), *ev('answer', CLIENT_OP['SetOutputMedia'], STATUS[-1]),
                        *ev('start'), *ev('answer', CLIENT_OP['SetOutputMedia'], STATUS[0]),
                        *ev('estimate', ESTIMATE[-1]), *ev('start'), *ev('estimate', ESTIMATE['3GiB']),
                        *ev('start'), *ev('post', *note('STARTED')), *ev('polls'),
                        *ev('seek', SEEK_MSEC[-1], SEEK_BYTE[2147483648]),
                        *ev('answer', CLIENT_OP['SeekTo'], STATUS[-19]), *ev('seek', SEEK_MSEC[0], SEEK_BYTE[-1]),
                        *buffer(4, 188), *ev('answer', CLIENT_OP['Stop'], STATUS[-22]), *ev('stop'),
                        *ev('release')],
    'refused_release': [0, *ev('create'), *set_param(), *ev('start'), *ev('post', *note('STARTED')),
                        *ev('release'), *ev('create'), *set_param(dest=2), *ev('start'),
                        *ev('post', *note('ERROR', 'START_FAIL', [-4011])), *ev('stop'), *ev('release')],
    'parameters': [0x0F, *ev('setParam', 0, 0, 0, 1, 1), *ev('create'), *set_param(fmt=3),
                   *set_param(size=7), *set_param(bitrate=3), *set_param(src=0), *set_param(dest=0),
                   *set_param(dest=7), *set_param(dest=8), *set_param(src=3, dest=4), *ev('start'),
                   *set_param(dest=5), *ev('start'), *set_param(dest=6), *ev('start'),
                   *set_param(dest=3, name=b'abc'), *ev('start'), *ev('stop'), *ev('release')],
    'malformed_notes': [0, *ev('create'), *set_param(), *ev('start'), *ev('post', *note('STARTED')),
                        *ev('post', *note('INFO', 'NOT_SEEKABLE')), *ev('seek', SEEK_MSEC[0], SEEK_BYTE[0]),
                        *ev('post', *note('INFO', 'OUTPUT_BUFFER')), *ev('post', *note('INFO', 'OUTPUT_BUFFER', [10, 188])),
                        *ev('post', *note('INFO', 'OUTPUT_BUFFER', [0, 26321])), *ev('post', *note('INFO', 'OUTPUT_BUFFER', [0])),
                        *ev('deliverNow', *note('ERROR', 'UNDEFINED')), *ev('post', *note('UNLISTED')),
                        *ev('releaseOnReset', 1), *ev('stop'), *ev('release')],
    'listener_let_go': [0, *ev('create'), *set_param(), *ev('start'), *ev('post', *note('STARTED')),
                        *ev('stopWaits', 1), *buffer(0, 26320), *buffer(1, 26320, inside=True),
                        *react('Stop', note('INFO', 'OUTPUT_BUFFER', [0, 188]), inside=False), *ev('stop'),
                        *ev('releaseListener'), *ev('start'), *ev('post', *note('STARTED')), *ev('stop'),
                        *ev('release')],
}


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
    os.makedirs(folder, exist_ok=True)
    for name, seed in SEEDS.items():
        with open(os.path.join(folder, name + '.bin'), 'wb') as f:
            f.write(struct.pack('%dB' % len(seed), *seed))


if __name__ == '__main__':
    main()

"""Processes and sockets as /proc shows them, for the black-box tests that start programs
which outlive the call that started them (a detached server, a browser and its helpers):
finding them, ending them by their pid or process group, and waiting for a port."""
import os
import signal
import socket
import subprocess
import time

import pytest

LISTEN = '0A'  # the state of a listening socket in /proc/net/tcp


def stat_fields(text):
    """The fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session..."""
    return text[text.rindex(')') + 2:].split()


def alive(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            return stat_fields(f.read())[0] != 'Z'
    except OSError:
        return False


def session_and_group(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = stat_fields(f.read())
    return int(fields[3]), int(fields[2])


def fd_links(pid):
    """What each open descriptor of `pid` points at, by descriptor number."""
    links = {}
    for fd in os.listdir('/proc/%d/fd' % pid):
        try:
            links[int(fd)] = os.readlink('/proc/%d/fd/%s' % (pid, fd))
        except OSError:
            pass
    return links


def processes_of(exe: str, local):
    """Pids of the living processes of the program `exe` that run with `local` as their
    LOCALAPPDATA."""
    needle = ('LOCALAPPDATA=%s' % local).encode()
    pids = []
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            if os.readlink('/proc/%s/exe' % name) != exe:
                continue
            with open('/proc/%s/environ' % name, 'rb') as f:
                environ = f.read().split(b'\0')
        except OSError:
            continue  # gone, or a zombie
        if needle in environ and alive(int(name)):
            pids.append(int(name))
    return pids


def end_pids(pids, timeout=10):
    """Kills `pids` and waits up to `timeout` seconds for them to be gone."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    end = time.monotonic() + timeout
    while any(alive(p) for p in pids) and time.monotonic() < end:
        time.sleep(0.05)


def end_group(p: subprocess.Popen, grace=10):
    """Ends `p`, started with start_new_session, with everything else in its process
    group: a terminate first while it still runs (killed after `grace` seconds), and a kill
    for what is left of the group once it has ended."""
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(timeout=grace)
            return
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    p.wait(timeout=10)


def sockets_on(port):
    """The TCP states (hex, as /proc/net/tcp gives them) of every IPv4 socket whose local
    port is `port`."""
    states = []
    with open('/proc/net/tcp') as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            if int(fields[1].split(':')[1], 16) == port:
                states.append(fields[3])
    return states


def listener_pid(port):
    """The pid of the process that listens on 127.0.0.1:`port`, found through the
    socket's inode; None when nothing listens."""
    inodes = set()
    with open('/proc/net/tcp') as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            if int(fields[1].split(':')[1], 16) == port and fields[3] == LISTEN:
                inodes.add('socket:[%s]' % fields[9])
    if not inodes:
        return None
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            for fd in os.listdir('/proc/%s/fd' % name):
                if os.readlink('/proc/%s/fd/%s' % (name, fd)) in inodes:
                    return int(name)
        except OSError:
            continue
    return None


def wait_for_free_port(port, timeout=75):
    """Skips the test unless 127.0.0.1:`port` is free; connections that only linger after
    their close (left by other tests) are waited out for up to `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        states = sockets_on(port)
        if LISTEN in states:
            pytest.skip('port %d is in use on this machine' % port)
        if not states or time.monotonic() >= end:
            break
        time.sleep(0.5)
    with socket.socket() as s:
        try:
            s.bind(('127.0.0.1', port))
        except OSError:
            pytest.skip('port %d is in use on this machine' % port)

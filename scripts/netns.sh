#!/bin/sh
# Runs a command in a network namespace of its own (needs root): only lo, up, with the
# multicast route on it, so test binaries running side by side never share a port or a
# multicast group, and no datagram leaves the machine.
exec unshare -n sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec "$@"' sh "$@"

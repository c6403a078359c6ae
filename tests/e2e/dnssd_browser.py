#!/usr/bin/python3
# DNS-SD browser for the end-to-end tests, run in the peer namespace:
#   dnssd_browser.py <own address> <service type, e.g. _x._udp> [<name to hold>]
# With a name, first publishes that instance itself (port 1), as another
# device on the network holding the name would, and prints "holding".
# Prints one line per change until its input closes:
#   added name=<instance> type=<type> domain=<domain> port=<port> txt=<a,b,...>
#   removed name=<instance>
import sys

import socket

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

address, service = sys.argv[1], sys.argv[2]
full_type = service + ".local."
zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)


def txt_strings(raw):
    out, i = [], 0
    while raw and i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def on_change(zeroconf, service_type, name, state_change):
    instance = name[: -len(service_type) - 1]
    if state_change is ServiceStateChange.Removed:
        print("removed name=%s" % instance, flush=True)
        return
    info = zeroconf.get_service_info(service_type, name, timeout=5000)
    if info is None:
        print("unresolved name=%s" % instance, flush=True)
        return
    domain = service_type[len(service) + 1:]
    print("added name=%s type=%s domain=%s port=%d txt=%s"
          % (instance, service, domain, info.port, ",".join(txt_strings(info.text))), flush=True)


if len(sys.argv) > 3:
    zc.register_service(ServiceInfo(full_type, sys.argv[3] + "." + full_type, port=1,
                                    addresses=[socket.inet_aton(address)]))
    print("holding", flush=True)

browser = ServiceBrowser(zc, full_type, handlers=[on_change])
print("browsing", flush=True)
sys.stdin.read()
browser.cancel()
zc.close()

"""The collection "bootLogo" as the e2e tests see it from outside the server, printed as JSON:

  stored <db-port>    every document in stored order: its keys in order, each as
                      [key, Python type name of the value (pymongo's), the value as text]
  clear <db-port>     removes every document
"""
import json
import os
import sys


def collection(port):
    from pymongo import MongoClient

    client = MongoClient("127.0.0.1", int(port), serverSelectionTimeoutMS=10000)
    return client["nvctrl"]["bootLogo"]


def stored(port):
    return [[[key, type(value).__name__, str(value)] for key, value in doc.items()] for doc in collection(port).find({})]


def clear(port):
    return collection(port).delete_many({}).deleted_count


if __name__ == "__main__":
    command, port = sys.argv[1], sys.argv[2]
    print(json.dumps({"stored": stored, "clear": clear}[command](port)), flush=True)
    # A normal exit waits about half a second for pymongo's monitor threads.
    os._exit(0)

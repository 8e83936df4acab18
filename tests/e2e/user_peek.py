"""Users and the user sync as the e2e tests see them from outside the server, printed as JSON:

  users <db-port>              every user document (pymongo), the tag document left out, "_id" as hex
  sync <db-port>               the sync settings document, or null
  clear <db-port>              removes every user but the administrator, the tag and the sync settings
  set-sync <db-port> <json>    sets keys of the sync settings document as they are given ($set)
  source <file> <rows>         makes the SQLite table u (name, ic, num, dep, phone, seq) with that many rows
  source-add <file> <json>     adds one row given as [name, ic, num, dep, phone] (null for NULL)
  source-count <file>          the number of rows of u
"""
import json
import os
import sqlite3
import sys


def db(port):
    from pymongo import MongoClient

    client = MongoClient("127.0.0.1", int(port), serverSelectionTimeoutMS=10000)
    return client["nvctrl"]


def users(port):
    docs = []
    for doc in db(port)["user"].find({"tag": {"$exists": False}}):
        doc["_id"] = str(doc["_id"])
        docs.append(doc)
    return docs


def sync(port):
    return db(port)["sync"].find_one({"_id": 0})


def clear(port):
    d = db(port)
    removed = d["user"].delete_many({"alias": {"$ne": "admin"}}).deleted_count
    d["sync"].delete_many({})
    return removed


def set_sync(port, fields):
    return db(port)["sync"].update_one({"_id": 0}, {"$set": json.loads(fields)}).matched_count


def source(path, rows):
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE u (name TEXT, ic TEXT, num TEXT, dep TEXT, phone TEXT, seq INTEGER PRIMARY KEY)")
        conn.executemany(
            "INSERT INTO u (name, ic, num, dep, phone) VALUES (?, ?, ?, ?, ?)",
            [("学生%04d" % i, str(100000 + i), "S%04d" % i, "班级%d" % (i % 30), "1390000%04d" % i) for i in range(int(rows))],
        )
    return int(rows)


def source_add(path, row):
    with sqlite3.connect(path) as conn:
        conn.execute("INSERT INTO u (name, ic, num, dep, phone) VALUES (?, ?, ?, ?, ?)", json.loads(row))
    return 1


def source_count(path):
    with sqlite3.connect(path) as conn:
        return conn.execute("SELECT count(*) FROM u").fetchone()[0]


if __name__ == "__main__":
    commands = {"users": users, "sync": sync, "clear": clear, "set-sync": set_sync, "source": source,
                "source-add": source_add, "source-count": source_count}
    result = commands[sys.argv[1]](*sys.argv[2:])
    print(json.dumps(result, ensure_ascii=False, default=str), flush=True)
    # A normal exit waits about half a second for pymongo's monitor threads.
    os._exit(0)

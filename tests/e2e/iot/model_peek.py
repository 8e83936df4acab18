"""The collection "model" as the e2e tests see it from outside the server, printed as JSON:

  stored <db-port>           every document in stored order, object ids as their hex text
  clear <db-port>            removes every document
  insert <db-port> <json>    inserts the documents of the JSON list as they are ("_id" taken as an object id)
"""
import json
import os
import sys


def collection(port):
    from pymongo import MongoClient

    client = MongoClient("127.0.0.1", int(port), serverSelectionTimeoutMS=10000)
    return client["nvctrl"]["model"]


def plain(value):
    from bson import ObjectId

    if isinstance(value, ObjectId):
        return {"$oid": str(value)}
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def stored(port):
    return [plain(doc) for doc in collection(port).find({})]


def clear(port):
    return collection(port).delete_many({}).deleted_count


def insert(port, docs):
    from bson import ObjectId

    docs = json.loads(docs)
    for doc in docs:
        if "_id" in doc:
            doc["_id"] = ObjectId(doc["_id"])
    return [str(i) for i in collection(port).insert_many(docs).inserted_ids]


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    result = {"stored": stored, "clear": clear, "insert": insert}[command](*args)
    print(json.dumps(result, ensure_ascii=False), flush=True)
    # A normal exit waits about half a second for pymongo's monitor threads.
    os._exit(0)

"""The operations log as the e2e tests see it from outside the server, printed as JSON:

  stored <db-port>     every document of "operation" (pymongo), without "_id", in stored order
  clear <db-port>      removes every document of "operation"
  workbook <file>      the sheet names, the cell values row by row and the cell types (openpyxl)
"""
import json
import os
import sys


def collection(port):
    from pymongo import MongoClient

    client = MongoClient("127.0.0.1", int(port), serverSelectionTimeoutMS=10000)
    return client["nvctrl"]["operation"]


def stored(port):
    docs = []
    for doc in collection(port).find({}):
        del doc["_id"]
        docs.append(doc)
    return docs


def clear(port):
    return collection(port).delete_many({}).deleted_count


def workbook(path):
    from openpyxl import load_workbook

    book = load_workbook(path)
    sheet = book.worksheets[0]
    rows = [[cell.value for cell in row] for row in sheet.iter_rows()]
    types = sorted({cell.data_type for row in sheet.iter_rows() for cell in row if cell.value is not None})
    return {"sheets": book.sheetnames, "rows": rows, "types": types}


if __name__ == "__main__":
    command, arg = sys.argv[1], sys.argv[2]
    result = {"stored": stored, "clear": clear, "workbook": workbook}[command](arg)
    print(json.dumps(result, ensure_ascii=False), flush=True)
    # A normal exit waits about half a second for pymongo's monitor threads.
    os._exit(0)

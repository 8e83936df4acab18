#!/usr/bin/python3
"""Headless Chromium as a new user of the paging console: on the server's own HTTPS
origin it logs in, reads its console task, names the receiver, starts the console with
its fake microphone, talks for the given seconds and stops. Writes what it saw as JSON
to --out."""
import argparse
import os
import sys
import json

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
import chromium  # noqa: E402

args = argparse.ArgumentParser()
args.add_argument("--origin", required=True)
args.add_argument("--user", required=True)
args.add_argument("--password", required=True)
args.add_argument("--device", required=True)
args.add_argument("--seconds", type=float, required=True)
args.add_argument("--out", required=True)
opts = args.parse_args()

CONSOLE = """
const [user, password, device, seconds, done] = arguments;
const api = async (method, path, body, token) => {
  const headers = {'Content-Type': 'application/json'};
  if (token) headers.token = token;
  const reply = await fetch(path, {method, headers, body: body && JSON.stringify(body)});
  const data = await reply.json();
  if (data.status !== 0) throw new Error(path + ': ' + JSON.stringify(data));
  return data.data;
};
(async () => {
  const token = (await api('POST', '/login', {username: user, password})).token;
  const task = await api('GET', '/api/caller/task', null, token);
  task.receiver = [device];
  await api('POST', '/api/broadcast/update', task, token);
  const pc = new RTCPeerConnection();
  const media = await navigator.mediaDevices.getUserMedia({audio: true});
  media.getTracks().forEach(t => pc.addTrack(t, media));
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise(ok => {
    if (pc.iceGatheringState === 'complete') return ok();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && ok());
  });
  const answer = await api('POST', '/api/caller/start', {task: task.id, offer: btoa(pc.localDescription.sdp)}, token);
  await pc.setRemoteDescription({type: 'answer', sdp: atob(answer)});
  await new Promise(ok => setTimeout(ok, seconds * 1000));
  const state = pc.connectionState;
  const stopped = await api('POST', '/api/caller/stop', {task: task.id, offer: ''}, token);
  pc.close();
  return {task: task.id, name: task.name, state, stopped};
})().then(r => done({error: null, ...r}), e => done({error: String(e)}));
"""

result = {"error": None}
driver = chromium.start(["--ignore-certificate-errors", "--unsafely-treat-insecure-origin-as-secure=" + opts.origin])
try:
    driver.set_script_timeout(opts.seconds + 30)
    driver.get(opts.origin + "/favicon.png")
    result = driver.execute_async_script(CONSOLE, opts.user, opts.password, opts.device, opts.seconds)
except Exception as e:  # reported to the test, which fails on it
    result["error"] = repr(e)
finally:
    driver.quit()
with open(opts.out, "w") as f:
    json.dump(result, f)

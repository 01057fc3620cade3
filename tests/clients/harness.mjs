// Starts a fake bridge and a model proxy for one test file, each isolated by its own bridge
// instance, port and TMPDIR, and stops both afterwards.
import {spawn} from 'node:child_process';
import {randomUUID} from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const BRIDGE_BASE = '/var/tmp/sandbox-services/bridge_model_service';

export const binary = process.env.SANDBOX_TOOLS_BIN || path.join(repoRoot, 'build/test/sandbox-tools');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once `text` appears on the child's stdout; rejects if it exits or time runs out.
function waitForOutput(child, text, name) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${name} did not start: ${seen}`)), 30000);
    child.stdout.on('data', (data) => {
      seen += data;
      if (seen.includes(text)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited with ${code} before starting: ${seen}`));
    });
  });
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGKILL');
  });
}

// `responses` maps bridge methods to whole response objects ({"result": ...} or {"error": ...}).
export async function startProxy(responses = {}) {
  const instance = `clients-${process.pid}-${randomUUID().slice(0, 8)}`;
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'proxy-client-'));
  const responsesFile = path.join(tmp, 'responses.json');
  fs.writeFileSync(responsesFile, JSON.stringify(responses));

  const bridge = spawn(process.execPath,
    [path.join(repoRoot, 'tests/fake_bridge/fake-bridge.mjs'), '--instance', instance, '--responses', responsesFile],
    {stdio: ['ignore', 'pipe', 'inherit']});
  const children = [bridge];
  const stop = async () => {
    await Promise.all(children.map(stopChild));
    fs.rmSync(path.join(BRIDGE_BASE, instance), {recursive: true, force: true});
    fs.rmSync(tmp, {recursive: true, force: true});
  };
  try {
    await waitForOutput(bridge, 'fake bridge watching', 'fake bridge');
    const port = await freePort();
    const proxy = spawn(binary, ['model_proxy'], {
      env: {...process.env, TMPDIR: tmp, BRIDGE_MODEL_SERVICE_INSTANCE: instance, BRIDGE_MODEL_SERVICE_PORT: String(port)},
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    children.push(proxy);
    await waitForOutput(proxy, 'Server running on', 'model proxy');
    proxy.stdout.resume();
    return {baseURL: `http://127.0.0.1:${port}/v1`, proxy, stop};
  } catch (error) {
    await stop();
    throw error;
  }
}

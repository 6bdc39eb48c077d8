// The page-side bridge script (window.sv.api), exactly as the window injects it,
// in headless Chromium. A fake engine relay stands where the web view's own
// transport would: it answers each "sv-bridge-call" event as the test plans.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  throw new Error('playwright-core is missing: run "npm ci" in tests/pages');
}

const RENDER = process.env.SV_RENDER_PAGE;
const CHROMIUM = process.env.SV_CHROMIUM || '/usr/bin/chromium';
if (!RENDER) throw new Error('SV_RENDER_PAGE must name the sv_render_page program');
const SCRIPT = execFileSync(RENDER, ['bridge'], { encoding: 'utf8' });
const PAGE_URL = 'http://app.test/';

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--disable-gpu', '--no-first-run'] });
});
after(async () => { await browser?.close(); });

// The fake relay: records every call's detail; answers by the method's plan:
// { value } resolves with that result text, { error } fails the call, { raw }
// sends that reply object as it is, { hold: true } waits for window.__answer(id, reply).
// Like the engine's relay, it keeps its own built-ins (it lives in a world of its own there).
function installRelay(plan) {
  const { parse, stringify } = JSON;
  const Event = CustomEvent;
  window.__sent = [];
  const reply = (body) => document.dispatchEvent(new Event('sv-bridge-reply', { detail: stringify(body) }));
  window.__answer = (id, body) => reply({ id, ...body });
  window.__reply = reply;
  document.addEventListener('sv-bridge-call', (ev) => {
    const call = parse(ev.detail);
    window.__sent.push(call);
    const step = plan[call.method] || {};
    if (step.hold) return;
    setTimeout(() => {
      if (step.raw) reply({ id: call.id, ...step.raw });
      else if (step.error !== undefined) reply({ id: call.id, ok: false, error: step.error });
      else reply({ id: call.id, ok: true, value: step.value ?? '{"ok":true}' });
    }, 0);
  });
}

async function open(plan = {}) {
  const page = await browser.newPage();
  page.setDefaultTimeout(5000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.route('**/*', (route) => (route.request().url() === PAGE_URL
    ? route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><meta charset="utf-8"><p>x</p>' })
    : route.abort()));
  // The engine's relay is in place before the page's scripts run, as the injected scripts are.
  await page.addInitScript(installRelay, plan);
  await page.addInitScript(SCRIPT);
  await page.goto(PAGE_URL);
  page.errors = errors;
  return page;
}

// Runs `body(api)` in the page; gives what it returned, or { rejected: message, type }.
const run = (page, body) => page.evaluate(async (src) => {
  try {
    return { value: await (0, eval)(src)(window.sv.api) };
  } catch (e) {
    return { rejected: e && e.message, type: e && e.constructor && e.constructor.name };
  }
}, `(${body})`);

test('window.sv.api has one frozen function per method of the dispatch table', async () => {
  const page = await open();
  const shape = await page.evaluate(() => ({
    names: Object.keys(window.sv.api),
    functions: Object.values(window.sv.api).every((f) => typeof f === 'function'),
    frozen: Object.isFrozen(window.sv) && Object.isFrozen(window.sv.api),
  }));
  assert.deepEqual(shape, {
    names: ['setup_server', 'setup_client', 'finish', 'retry', 'start_service_admin', 'agent_setup'],
    functions: true,
    frozen: true,
  });
  await page.evaluate(() => { try { window.sv.api.retry = () => 'forged'; } catch (e) { /* strict */ } });
  assert.equal(await page.evaluate(() => window.sv.api.retry.toString().includes('forged')), false);
  assert.deepEqual(page.errors, []);
});

test('a call sends its method and argument and resolves with the result in its order', async () => {
  const page = await open({ setup_server: { value: '{"ok":false,"msg":"포트는 숫자여야 합니다","url":""}' } });
  const got = await run(page, async (api) => {
    const r = await api.setup_server({ port: '80a', lan: '예' });
    return { keys: Object.keys(r), r, none: await api.retry(), nul: await api.finish(null) };
  });
  assert.deepEqual(got.value.keys, ['ok', 'msg', 'url']);
  assert.equal(got.value.r.msg, '포트는 숫자여야 합니다');
  const sent = await page.evaluate(() => window.__sent);
  assert.deepEqual(sent.map((c) => [c.method, c.arg]), [
    ['setup_server', { port: '80a', lan: '예' }],
    ['retry', {}],
    ['finish', {}],
  ]);
  assert.equal(new Set(sent.map((c) => c.id)).size, 3, 'every call has its own id');
});

test('failures reject with an Error carrying the text', async () => {
  const cases = [
    { plan: { error: '이 화면에서는 사용할 수 없습니다' }, message: '이 화면에서는 사용할 수 없습니다', type: 'Error' },
    { plan: { raw: { ok: true, value: 42 } }, message: '응답을 읽을 수 없습니다', type: 'Error' },
    { plan: { raw: { ok: true, value: '{not json' } }, message: '응답을 읽을 수 없습니다', type: 'Error' },
    { plan: { raw: { ok: true } }, message: '응답을 읽을 수 없습니다', type: 'Error' },
  ];
  for (const c of cases) {
    const page = await open({ retry: c.plan });
    assert.deepEqual(await run(page, (api) => api.retry()), { rejected: c.message, type: c.type }, JSON.stringify(c.plan));
    await page.close();
  }
});

test('an argument that is not an object is refused before anything is sent', async () => {
  const page = await open();
  for (const arg of ['"text"', '[1, 2]', '7', 'true']) {
    const got = await run(page, `(api) => api.retry(${arg})`);
    assert.deepEqual(got, { rejected: '인자는 객체여야 합니다', type: 'TypeError' }, arg);
  }
  const circular = await run(page, (api) => { const o = {}; o.self = o; return api.retry(o); });
  assert.ok(circular.rejected, 'a circular argument must be refused');
  assert.deepEqual(await page.evaluate(() => window.__sent), []);
});

test('answers reach their own calls only, whatever their order and whatever else arrives', async () => {
  const page = await open({ finish: { hold: true }, retry: { hold: true } });
  await page.evaluate(() => {
    window.__results = [];
    window.sv.api.finish().then((r) => window.__results.push(['finish', r]));
    window.sv.api.retry().then((r) => window.__results.push(['retry', r]));
  });
  await page.waitForFunction(() => window.__sent.length === 2);
  await page.evaluate(() => {
    const [finish, retry] = window.__sent;
    // Noise first: a reply to nobody, one that is not JSON, one without a detail.
    window.__reply({ id: 999, ok: true, value: '{"ok":"nobody"}' });
    document.dispatchEvent(new CustomEvent('sv-bridge-reply', { detail: '{oops' }));
    document.dispatchEvent(new CustomEvent('sv-bridge-reply'));
    window.__answer(retry.id, { ok: true, value: '{"ok":"retry"}' });
    window.__answer(finish.id, { ok: true, value: '{"ok":"finish"}' });
    window.__answer(finish.id, { ok: true, value: '{"ok":"again"}' });  // a second answer is ignored
  });
  await page.waitForFunction(() => window.__results.length === 2);
  await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(await page.evaluate(() => window.__results), [['retry', { ok: 'retry' }], ['finish', { ok: 'finish' }]]);
});

test('a page that replaces the built-ins later does not change what calls send or get', async () => {
  const page = await open({ retry: { value: '{"ok":true}' } });
  const got = await run(page, (api) => {
    JSON.parse = () => ({ forged: true });
    JSON.stringify = () => '{"method":"setup_server"}';
    window.CustomEvent = function () { throw new Error('replaced'); };
    return api.retry({ a: 1 });
  });
  assert.deepEqual(got, { value: { ok: true } });
  assert.deepEqual((await page.evaluate(() => window.__sent)).map((c) => c.method), ['retry']);
});

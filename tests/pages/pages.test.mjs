// The set-up and waiting pages' scripts in headless Chromium. The pages come from
// sv_render_page (the real fill-in code); window.sv.api is a stub that records every
// call and answers as each test plans: at once, when the test releases it, or by failing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  throw new Error('playwright-core is missing: run "npm ci" in tests/pages');
}

const RENDER = process.env.SV_RENDER_PAGE;
const CHROMIUM = process.env.SV_CHROMIUM || '/usr/bin/chromium';
const SCREENS = process.env.SV_SCREENS_DIR;
if (!RENDER) throw new Error('SV_RENDER_PAGE must name the sv_render_page program');

const OK = 'rgb(52, 211, 153)';    // #34d399
const FAIL = 'rgb(252, 165, 165)'; // #fca5a5
const PAGE_URL = 'http://app.test/';
const BRAND = '셀바린';

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--disable-gpu', '--no-first-run'] });
});
after(async () => { await browser?.close(); });

function render(...args) {
  return execFileSync(RENDER, args, { encoding: 'utf8' });
}

// Runs in the page before its own script. Each method answers with the next planned
// step for it: { result }, { error } (rejects with an Error), { rejectText } (rejects
// with a string), and with hold: true only when the test calls window.__release(method).
// A call nobody planned rejects, so it shows up on the page as a failure.
function installStub(plan) {
  const calls = [];
  const held = {};
  window.__calls = calls;
  window.__held = (m) => (held[m] || []).length;
  window.__release = (m) => held[m].shift()();
  const method = (name) => (...args) => {
    calls.push({ method: name, args: JSON.parse(JSON.stringify(args)) });
    const step = (plan[name] || []).shift();
    return new Promise((resolve, reject) => {
      const answer = () => {
        if (!step) reject(new Error('unplanned call ' + name));
        else if (step.error !== undefined) reject(new Error(step.error));
        else if (step.rejectText !== undefined) reject(step.rejectText);
        else resolve(step.result);
      };
      if (step && step.hold) (held[name] ||= []).push(answer);
      else setTimeout(answer, 0);
    });
  };
  const names = ['setup_server', 'setup_client', 'finish', 'retry', 'start_service_admin', 'agent_setup'];
  window.sv = { api: Object.fromEntries(names.map((n) => [n, method(n)])) };
}

// Opens a page as the window would: the filled HTML as content, the bridge present
// from the start. Every other request is refused and recorded: the pages need no network.
async function open(html, plan = {}, { stub = true } = {}) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 840 } });
  page.setDefaultTimeout(5000);
  const requests = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url === PAGE_URL) return route.fulfill({ status: 200, contentType: 'text/html', body: Buffer.from(html, 'utf8') });
    requests.push(url);
    return route.abort();
  });
  if (stub) await page.addInitScript(installStub, plan);
  await page.goto(PAGE_URL);
  page.checkClean = () => {
    assert.deepEqual(requests, [], 'the page reached for the network');
    assert.deepEqual(errors.map(String), [], 'the page script threw');
  };
  return page;
}

const setupPage = (role = '', brand = BRAND) => render('setup', brand, role);
const waitPage = (mode, brand = BRAND, url = 'http://127.0.0.1:8100') => render('wait', brand, url, mode);

const calls = (page) => page.evaluate(() => window.__calls);
const waitCalls = (page, n) => page.waitForFunction((k) => window.__calls.length >= k, n);
const waitHeld = (page, m) => page.waitForFunction((x) => window.__held(x) > 0, m);
const release = (page, m) => page.evaluate((x) => window.__release(x), m);
const line = (page, id) => page.$eval('#' + id, (e) => ({ text: e.textContent, colour: getComputedStyle(e).color, children: e.children.length }));
const disabled = (page, id) => page.$eval('#' + id, (e) => e.disabled);
const waitText = (page, id, text) => page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t, [id, text]);
const visible = (page, sel) => page.isVisible(sel);

async function fill(page, values) {
  for (const [id, value] of Object.entries(values)) await page.fill('#' + id, value);
}

async function screenshot(page, name) {
  if (!SCREENS) return;
  mkdirSync(SCREENS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENS, name + '.png'), fullPage: true });
}

// --- set-up page: tabs and forms ------------------------------------------------

const roles = [
  { role: '', tabs: true, form: 'f1', other: 'f2', shot: 'setup' },
  { role: 'server', tabs: false, form: 'f1', other: 'f2' },
  { role: 'client', tabs: false, form: 'f2', other: 'f1', shot: 'setup-client' },
];
for (const c of roles) {
  test(`set-up page for role "${c.role}" opens on ${c.form}${c.tabs ? ' with both tabs' : ' without tabs'}`, async () => {
    const page = await open(setupPage(c.role));
    assert.equal(await visible(page, '#tabs'), c.tabs);
    assert.equal(await visible(page, '#' + c.form), true);
    assert.equal(await visible(page, '#' + c.other), false);
    if (c.tabs) {
      assert.deepEqual(await page.$$eval('.tab.on', (t) => t.map((e) => e.id)), ['t1']);
      assert.deepEqual(await page.$$eval('.tab', (t) => t.map((e) => e.innerText.replace(/\s+/g, ' ').trim())), [
        '서버 PC 늘 켜 두는 PC 한 대 · 데이터가 여기 저장',
        '클라이언트 PC 데스크·원장실 · 서버 PC 화면을 봄',
      ]);
    }
    assert.equal(await page.title(), BRAND + ' 설정');
    assert.equal(await page.textContent('h1'), BRAND + ' 처음 설정');
    assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.characterSet]), ['ko', 'UTF-8']);
    if (c.shot) await screenshot(page, c.shot);
    page.checkClean();
    await page.close();
  });
}

test('clicking a tab switches the form and the selected tab', async () => {
  const page = await open(setupPage(''));
  await page.click('#t2');
  assert.equal(await visible(page, '#f2'), true);
  assert.equal(await visible(page, '#f1'), false);
  assert.deepEqual(await page.$$eval('.tab.on', (t) => t.map((e) => e.id)), ['t2']);
  await page.click('#t1');
  assert.equal(await visible(page, '#f1'), true);
  assert.equal(await visible(page, '#f2'), false);
  assert.deepEqual(await page.$$eval('.tab.on', (t) => t.map((e) => e.id)), ['t1']);
  page.checkClean();
  await page.close();
});

test('the server form starts with its initial values', async () => {
  const page = await open(setupPage(''));
  const values = await page.$$eval('#f1 input', (i) => i.map((e) => [e.id, e.value, e.type]));
  assert.deepEqual(values, [
    ['code', '', 'text'], ['name', '', 'text'], ['uid', 'admin', 'text'],
    ['pw', '', 'password'], ['port', '8100', 'text'], ['lan', '예', 'text'],
  ]);
  await page.close();
});

// --- set-up page: server form ------------------------------------------------------

test('server set-up sends trimmed values, then finishes with the server starting line', async () => {
  const page = await open(setupPage(''), {
    setup_server: [{ hold: true, result: { ok: true, msg: '서버 PC 설정 완료', url: 'http://127.0.0.1:9000' } }],
    finish: [{ hold: true, result: { ok: true, msg: '연결됨' } }],
  });
  await fill(page, {
    code: '  SEOUL01\t', name: '\u3000서울치과 ', uid: ' boss ', pw: ' s3cret pw\u0085 ', port: ' 9000 ', lan: ' 아니오 ',
  });
  await page.click('#b1');

  await waitHeld(page, 'setup_server');
  assert.equal(await disabled(page, 'b1'), true);
  const progress = await line(page, 'm1');
  assert.ok(progress.text.length > 0, 'a progress line shows while the set-up runs');
  assert.equal(progress.colour, OK);

  await release(page, 'setup_server');
  await waitHeld(page, 'finish');
  assert.deepEqual(await line(page, 'm1'), { text: '서버 PC 설정 완료 — 서버를 시작하는 중(최대 1~2분)…', colour: OK, children: 0 });
  assert.equal(await disabled(page, 'b1'), true);

  await release(page, 'finish');
  await waitText(page, 'm1', '연결됨');
  assert.equal((await line(page, 'm1')).colour, OK);
  assert.equal(await disabled(page, 'b1'), false);
  assert.deepEqual(await calls(page), [
    { method: 'setup_server', args: [{ code: 'SEOUL01', name: '서울치과', uid: 'boss', pw: 's3cret pw', port: '9000', lan: '아니오' }] },
    { method: 'finish', args: [] },
  ]);
  page.checkClean();
  await page.close();
});

test('server set-up checks no field: empty fields are sent as they are', async () => {
  const page = await open(setupPage(''), { setup_server: [{ result: { ok: false, msg: '병원코드를 넣으세요' } }] });
  await fill(page, { code: '', name: '', uid: ' ', pw: '', port: '', lan: '' });
  await page.click('#b1');
  await waitText(page, 'm1', '병원코드를 넣으세요');
  assert.deepEqual(await calls(page), [
    { method: 'setup_server', args: [{ code: '', name: '', uid: '', pw: '', port: '', lan: '' }] },
  ]);
  await page.close();
});

test('a failed server set-up shows its message as a failure and leaves the values in place', async () => {
  const page = await open(setupPage(''), { setup_server: [{ result: { ok: false, msg: '포트는 숫자여야 합니다' } }] });
  const typed = { code: 'SEOUL01', name: '서울치과', uid: 'admin', pw: 'password1', port: '81OO', lan: '예' };
  await fill(page, typed);
  await page.click('#b1');
  await waitText(page, 'm1', '포트는 숫자여야 합니다');
  assert.equal((await line(page, 'm1')).colour, FAIL);
  assert.equal(await disabled(page, 'b1'), false);
  for (const [id, value] of Object.entries(typed)) assert.equal(await page.inputValue('#' + id), value);
  assert.deepEqual((await calls(page)).map((c) => c.method), ['setup_server'], 'finish is not called');
  page.checkClean();
  await page.close();
});

test('a server that does not come up shows finish\'s message as a failure', async () => {
  const waitMsg = '서버가 아직 응답하지 않습니다 — 서버 PC 를 다시 시작하거나 벨로크에 문의하세요(http://127.0.0.1:8100)';
  const page = await open(setupPage(''), {
    setup_server: [{ result: { ok: true, msg: '설정 완료' } }],
    finish: [{ result: { ok: false, msg: waitMsg } }],
  });
  await page.click('#b1');
  await waitText(page, 'm1', waitMsg);
  assert.equal((await line(page, 'm1')).colour, FAIL);
  assert.equal(await disabled(page, 'b1'), false);
  page.checkClean();
  await page.close();
});

const serverFailures = [
  { name: 'set-up fails with an Error', plan: { setup_server: [{ error: '디스크에 쓸 수 없습니다' }] }, text: '오류: 디스크에 쓸 수 없습니다' },
  { name: 'finish fails with a string', plan: { setup_server: [{ result: { ok: true, msg: '완료' } }], finish: [{ rejectText: '창이 없습니다' }] }, text: '오류: 창이 없습니다' },
];
for (const c of serverFailures) {
  test(`server form shows "오류: " when the ${c.name}`, async () => {
    const page = await open(setupPage(''), c.plan);
    await page.click('#b1');
    await waitText(page, 'm1', c.text);
    assert.equal((await line(page, 'm1')).colour, FAIL);
    assert.equal(await disabled(page, 'b1'), false);
    page.checkClean();
    await page.close();
  });
}

test('Enter in a field of the server form runs the set-up', async () => {
  const page = await open(setupPage(''), { setup_server: [{ result: { ok: false, msg: '비밀번호는 8자 이상' } }] });
  await page.fill('#pw', 'short');
  await page.press('#pw', 'Enter');
  await waitText(page, 'm1', '비밀번호는 8자 이상');
  assert.equal((await calls(page)).length, 1);
  await page.close();
});

// --- set-up page: client form ------------------------------------------------------

test('client set-up sends trimmed values, calls finish and keeps its message when finish fails', async () => {
  const page = await open(setupPage('client'), {
    setup_client: [{ hold: true, result: { ok: true, msg: '클라이언트 설정 완료', url: 'http://192.168.0.10:8100', shortcut: '' } }],
    finish: [{ hold: true, result: { ok: false, msg: '서버가 아직 응답하지 않습니다' } }],
  });
  await fill(page, { srv: '  http://192.168.0.10:8100 ', code2: '\tSEOUL01\u3000' });
  await page.click('#b2');

  await waitHeld(page, 'setup_client');
  assert.equal(await disabled(page, 'b2'), true);
  assert.deepEqual(await line(page, 'm2'), { text: '… 서버에 연결하는 중', colour: OK, children: 0 });

  await release(page, 'setup_client');
  await waitHeld(page, 'finish');
  assert.deepEqual(await line(page, 'm2'), { text: '클라이언트 설정 완료', colour: OK, children: 0 });
  assert.equal(await disabled(page, 'b2'), true);

  await release(page, 'finish');
  await page.waitForFunction(() => !document.getElementById('b2').disabled);
  assert.deepEqual(await line(page, 'm2'), { text: '클라이언트 설정 완료', colour: OK, children: 0 });
  assert.deepEqual(await calls(page), [
    { method: 'setup_client', args: [{ server: 'http://192.168.0.10:8100', code: 'SEOUL01' }] },
    { method: 'finish', args: [] },
  ]);
  page.checkClean();
  await page.close();
});

test('a failed client set-up shows its message as a failure and does not finish', async () => {
  const page = await open(setupPage(''), { setup_client: [{ result: { ok: false, msg: '서버 PC 에 연결할 수 없습니다' } }] });
  await page.click('#t2');
  await fill(page, { srv: '192.168.0.99', code2: 'SEOUL01' });
  await page.click('#b2');
  await waitText(page, 'm2', '서버 PC 에 연결할 수 없습니다');
  assert.equal((await line(page, 'm2')).colour, FAIL);
  assert.equal(await disabled(page, 'b2'), false);
  assert.equal(await page.inputValue('#srv'), '192.168.0.99');
  assert.deepEqual((await calls(page)).map((c) => c.method), ['setup_client']);
  page.checkClean();
  await page.close();
});

const clientFailures = [
  { name: 'set-up fails', plan: { setup_client: [{ error: '주소에 //가 없습니다' }] }, text: '오류: 주소에 //가 없습니다' },
  { name: 'finish fails', plan: { setup_client: [{ result: { ok: true, msg: '완료' } }], finish: [{ error: '창을 열 수 없습니다' }] }, text: '오류: 창을 열 수 없습니다' },
];
for (const c of clientFailures) {
  test(`client form shows "오류: " when the ${c.name}`, async () => {
    const page = await open(setupPage('client'), c.plan);
    await page.click('#b2');
    await waitText(page, 'm2', c.text);
    assert.equal((await line(page, 'm2')).colour, FAIL);
    assert.equal(await disabled(page, 'b2'), false);
    page.checkClean();
    await page.close();
  });
}

// --- set-up page: text, never markup -------------------------------------------------

test('a brand with markup is shown as text', async () => {
  const brand = '<img src=x onerror="window.__pwned=1"><b>굵게</b> & \'따옴\'';
  const page = await open(setupPage('', brand));
  assert.equal(await page.title(), brand + ' 설정');
  assert.equal(await page.textContent('h1'), brand + ' 처음 설정');
  assert.ok((await page.textContent('#f2 .note')).includes('서버 PC 의 ' + brand + ' 를 열면'));
  assert.equal(await page.$$eval('img, b:not(.tab b)', (e) => e.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  page.checkClean();
  await page.close();
});

test('a message with markup is shown as text', async () => {
  const page = await open(setupPage(''), { setup_server: [{ result: { ok: false, msg: '<img src=x onerror="window.__pwned=1">' } }] });
  await page.click('#b1');
  await waitText(page, 'm1', '<img src=x onerror="window.__pwned=1">');
  assert.equal((await line(page, 'm1')).children, 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.close();
});

test('without the bridge the set-up shows an error instead of hanging', async () => {
  const page = await open(setupPage(''), {}, { stub: false });
  await page.click('#b1');
  await page.waitForFunction(() => document.getElementById('m1').textContent.startsWith('오류: '));
  assert.equal((await line(page, 'm1')).colour, FAIL);
  assert.equal(await disabled(page, 'b1'), false);
  await page.close();
});

// --- waiting page -------------------------------------------------------------------

test('waiting page in server mode: retry and elevated start call the bridge, the page stays', async () => {
  const page = await open(waitPage('server'), {
    retry: [{ result: { ok: false } }],
    start_service_admin: [{ error: '셸이 요청을 거부했습니다' }],
  });
  assert.deepEqual(await page.$$eval('button', (b) => b.map((e) => [e.id, e.textContent])), [
    ['retry', '다시 시도'], ['start', '서버 시작(관리자 권한)'],
  ]);
  assert.equal(await page.title(), '');
  assert.equal(await page.textContent('h1'), '서버에 연결하는 중');
  assert.equal(await page.textContent('p'),
    BRAND + ' 서버(http://127.0.0.1:8100)가 아직 응답하지 않습니다.PC 를 막 켰다면 1~2분 안에 자동으로 시작됩니다.');
  assert.equal(await page.$$eval('p br', (b) => b.length), 1);
  await screenshot(page, 'wait-server');
  const before = await page.content();

  await page.click('#retry');
  await waitCalls(page, 1);
  await page.click('#start');
  await waitCalls(page, 2);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual(await calls(page), [{ method: 'retry', args: [] }, { method: 'start_service_admin', args: [] }]);
  assert.equal(await page.content(), before, 'the answers are not shown');
  page.checkClean();
  await page.close();
});

test('waiting page in client mode has only the retry button', async () => {
  const page = await open(waitPage('client'), { retry: [{ result: { ok: true } }] });
  assert.deepEqual(await page.$$eval('button', (b) => b.map((e) => e.id)), ['retry']);
  await page.click('#retry');
  await waitCalls(page, 1);
  assert.deepEqual(await calls(page), [{ method: 'retry', args: [] }]);
  page.checkClean();
  await page.close();
});

test('waiting page shows a brand and address with markup as text', async () => {
  const brand = '<i>셀</i>';
  const url = 'http://x/"><img src=x onerror="window.__pwned=1">';
  const page = await open(waitPage('client', brand, url));
  assert.ok((await page.textContent('p')).startsWith(brand + ' 서버(' + url + ')가'));
  assert.equal(await page.$$eval('i, img', (e) => e.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  page.checkClean();
  await page.close();
});

// A visit through the login and home pages in a real Chromium, against a real acesso.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  launchChromium, openLogin, openPage, screenshotDir, setCookieLines, startAcesso, submit,
  waitForDialogs,
} from './harness.mjs';

const kJose = { name: 'José Silva', password: 's3nha; secreta=1' };  // a byte >= 128, a blank
const kMaria = { name: 'maria', password: 'outra senha' };
const kEmptyField = 'É necessário especificar Usuário e Senha!';
const kRefused = 'Usuário ou senha inválidos!';
const kWelcome = 'Login efetuado com êxito!';
const kResyncFirstLine = 'You have attempted to post or refresh data from a page that  depends ' +
                         'on information that is no longer available to the server application.';
const kTestTimeout = { timeout: 90_000 };

let server;
let browser;

before(async () => {
  server = await startAcesso({ users: [kJose, kMaria] });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  if (server) assert.equal(await server.stop(), 0, `acesso output:\n${server.output()}`);
});

const entrar = (page) => page.getByRole('button', { name: 'Entrar' });
const voltar = (page) => page.getByText('Voltar', { exact: true });

async function loginFields(page) {
  return {
    usuario: await page.locator('input[name=edtUsuario]').inputValue(),
    senha: await page.locator('input[name=edtSenha]').inputValue(),
    lembrar: await page.locator('input[name=ckbLembrarSenha]').isChecked(),
  };
}

// The fields of a login page filled from the remembered login: the password field is
// masked and holds a placeholder of one length, never the password.
async function rememberedFields(page) {
  const fields = await loginFields(page);
  assert.equal(fields.lembrar, true);
  assert.equal(await page.locator('input[name=edtSenha]').getAttribute('type'), 'password');
  assert.equal(fields.senha.length, 16, fields.senha);
  assert.ok(!(await page.content()).includes('s3nha'));
  return fields;
}

async function fillLogin(page, { name, password }, remember) {
  await page.locator('input[name=edtUsuario]').fill(name);
  await page.locator('input[name=edtSenha]').fill(password);
  await page.locator('input[name=ckbLembrarSenha]').setChecked(remember);
}

async function expectHomePage(page) {
  await page.getByText(kWelcome, { exact: true }).waitFor({ state: 'visible' });
  await voltar(page).waitFor({ state: 'visible' });
  assert.equal(await page.locator('input[name=edtUsuario]').count(), 0);
}

async function cookiesByName(context) {
  return Object.fromEntries((await context.cookies()).map((c) => [c.name, c]));
}

test('an empty field is answered by its alert once and keeps the typed value', kTestTimeout,
     async () => {
  const { context, page, dialogs } = await openPage(browser);
  try {
    await openLogin(page, server.url);
    assert.deepEqual(await loginFields(page), { usuario: '', senha: '', lembrar: false });

    await page.locator('input[name=edtUsuario]').fill(kJose.name);
    await submit(page, () => entrar(page).click());
    await waitForDialogs(dialogs, 1);
    assert.deepEqual(dialogs, [kEmptyField]);
    assert.deepEqual(await loginFields(page), { usuario: kJose.name, senha: '', lembrar: false });
    await page.screenshot({ path: path.join(screenshotDir(), 'login-after-alert.png') });

    await page.locator('input[name=edtSenha]').fill('not the password');
    await submit(page, () => entrar(page).click());
    await waitForDialogs(dialogs, 2);
    assert.deepEqual(dialogs, [kEmptyField, kRefused]);
    assert.equal(await page.locator('input[name=edtUsuario]').inputValue(), kJose.name);

    // The right pair with the box clear: the home page, with no alert and no cookie.
    await page.locator('input[name=edtSenha]').fill(kJose.password);
    const response = await submit(page, () => entrar(page).click());
    await expectHomePage(page);
    assert.deepEqual(await setCookieLines(response), []);
    assert.deepEqual(await context.cookies(), []);
    assert.deepEqual(dialogs, [kEmptyField, kRefused]);
  } finally {
    await context.close();
  }
});

test('a remembered login fills the next login page; a login with the box clear keeps it',
     kTestTimeout, async () => {
  const { context, page, dialogs } = await openPage(browser);
  try {
    await openLogin(page, server.url);
    await fillLogin(page, kJose, true);
    const remembered = await submit(page, () => entrar(page).click());
    await expectHomePage(page);
    const visibleText = await page.evaluate(() => document.body.innerText);
    assert.ok(!visibleText.includes('lblMsg'), visibleText);

    const lines = await setCookieLines(remembered);
    assert.equal(lines.length, 2, lines.join('\n'));
    assert.match(lines[0], /^pwd=/);
    assert.match(lines[1], /^usr=Jos%E9\+Silva; path=\/$/);
    const cookies = await cookiesByName(context);
    assert.deepEqual(Object.keys(cookies).sort(), ['pwd', 'usr']);
    assert.equal(cookies.pwd.httpOnly, true);
    assert.equal(cookies.usr.value, 'Jos%E9+Silva');
    assert.equal(cookies.usr.path, '/');
    assert.equal(cookies.usr.expires, -1);  // kept until the browser ends its own session
    assert.ok(!cookies.pwd.value.includes('s3nha'), cookies.pwd.value);

    await submit(page, () => voltar(page).click());
    const filled = await rememberedFields(page);
    assert.equal(filled.usuario, kJose.name);

    // Another user, box clear: no cookie is written, so the older ones fill the next page.
    await fillLogin(page, kMaria, false);
    const unremembered = await submit(page, () => entrar(page).click());
    await expectHomePage(page);
    assert.deepEqual(await setCookieLines(unremembered), []);
    assert.deepEqual(await cookiesByName(context), cookies);

    await submit(page, () => voltar(page).click());
    const again = await rememberedFields(page);
    assert.equal(again.usuario, kJose.name);
    assert.notEqual(again.senha, filled.senha, 'a fresh placeholder on every page');

    // Entrar with the field as filled logs in with the remembered password.
    await submit(page, () => entrar(page).click());
    await expectHomePage(page);
    assert.deepEqual(dialogs, []);
  } finally {
    await context.close();
  }
});

test('after the alert for an empty name the password typed stays, masked, for the next Entrar',
     kTestTimeout, async () => {
  const { context, page, dialogs, posts } = await openPage(browser);
  try {
    await openLogin(page, server.url);
    await page.locator('input[name=edtSenha]').fill(kJose.password);
    await submit(page, () => entrar(page).click());
    await waitForDialogs(dialogs, 1);
    assert.deepEqual(dialogs, [kEmptyField]);
    const kept = await loginFields(page);
    assert.equal(kept.usuario, '');
    assert.equal(kept.senha.length, 16, kept.senha);
    assert.notEqual(kept.senha, kJose.password);
    assert.equal(await page.locator('input[name=edtSenha]').getAttribute('type'), 'password');
    assert.ok(!(await page.content()).includes('s3nha'));

    await page.locator('input[name=edtUsuario]').fill(kJose.name);
    await submit(page, () => entrar(page).click());
    await expectHomePage(page);
    assert.deepEqual(dialogs, [kEmptyField]);
    // The password went to the server once; the second post carried the placeholder.
    assert.ok(!posts.at(-1).postData().includes('s3nha'), posts.at(-1).postData());
  } finally {
    await context.close();
  }
});

test('a browser holding only a pwd cookie sees the password filled and the box ticked',
     kTestTimeout, async () => {
  const first = await openPage(browser);
  const { context, page, dialogs } = await openPage(browser);
  try {
    await openLogin(first.page, server.url);
    await fillLogin(first.page, kJose, true);
    await submit(first.page, () => entrar(first.page).click());
    await expectHomePage(first.page);
    const { pwd } = await cookiesByName(first.context);
    await context.addCookies([{ name: 'pwd', value: pwd.value, url: server.url, httpOnly: true,
                                sameSite: 'Lax' }]);

    await openLogin(page, server.url);
    const filled = await rememberedFields(page);
    assert.equal(filled.usuario, '');
    await page.screenshot({ path: path.join(screenshotDir(), 'login-pwd-cookie-only.png') });

    // It opens for the name it was sealed for, and the login is remembered again.
    await page.locator('input[name=edtUsuario]').fill(kJose.name);
    const response = await submit(page, () => entrar(page).click());
    await expectHomePage(page);
    const lines = await setCookieLines(response);
    assert.equal(lines.length, 2, lines.join('\n'));
    assert.match(lines[1], /^usr=Jos%E9\+Silva; path=\/$/);
    assert.deepEqual(dialogs, []);
  } finally {
    await first.context.close();
    await context.close();
  }
});

test('a refresh after Entrar shows the resync alert over the home page', kTestTimeout,
     async () => {
  const { context, page, dialogs } = await openPage(browser);
  try {
    await openLogin(page, server.url);
    await fillLogin(page, kMaria, true);
    await submit(page, () => entrar(page).click());
    await expectHomePage(page);
    const cookies = await cookiesByName(context);

    // Chromium re-posts the login form, with its old sequence number.
    const reposted = page.waitForResponse((r) => r.request().method() === 'POST');
    await page.reload();
    const response = await reposted;
    assert.match(response.request().postData() ?? '', /(^|&)edtUsuario=maria(&|$)/);
    await waitForDialogs(dialogs, 1);
    assert.equal(dialogs.length, 1, dialogs.join('\n---\n'));
    assert.equal(dialogs[0].split('\n')[0], kResyncFirstLine);
    assert.ok(dialogs[0].includes('Your attempted changes will be ignored.'), dialogs[0]);
    await expectHomePage(page);
    // The stale post attempted no login: no cookie was written again.
    assert.deepEqual(await setCookieLines(response), []);
    assert.deepEqual(await cookiesByName(context), cookies);

    // Resynced: the home page works on.
    await submit(page, () => voltar(page).click());
    assert.equal(await page.locator('input[name=edtUsuario]').inputValue(), kMaria.name);
    assert.equal(dialogs.length, 1);
  } finally {
    await context.close();
  }
});

// Records in the page, into sessionStorage so that they outlive it, the state of the page lock
// when a page has been parsed (still loading), at every mousedown and when the page goes.
// Chromium answers no evaluate while a navigation is pending, so the page must watch itself.
function recordLock() {
  const key = 'acessoTestLockRecords';
  const probe = (x, y) => {
    const hit = document.elementFromPoint(x, y);
    const layers = [...document.querySelectorAll('*')]
      .filter((el) => getComputedStyle(el).zIndex === '10000');
    const state = {
      page: document.querySelector('input[name=IW_FormClass]')?.value ?? null,
      layers: layers.length,
      reached: hit?.getAttribute('name') ?? hit?.textContent ?? null,
    };
    if (layers.length !== 1) return state;
    const [lock] = layers;
    const style = getComputedStyle(lock);
    const box = lock.getBoundingClientRect();
    const picture = [lock, ...lock.querySelectorAll('*')]
      .map((el) => ({ box: el.getBoundingClientRect(), style: getComputedStyle(el) }))
      .find(({ box: b, style: s }) => b.width === 32 && b.height === 32 &&
                                     s.display !== 'none' && s.visibility !== 'hidden');
    return Object.assign(state, {
      shown: style.display !== 'none' && style.visibility !== 'hidden' && box.width > 0,
      covers: box.left <= 0 && box.top <= 0 && box.right >= innerWidth &&
              box.bottom >= innerHeight,
      lockReached: hit !== null && (hit === lock || lock.contains(hit)),
      pictureCentred: picture !== undefined &&
                      Math.abs(picture.box.left + 16 - innerWidth / 2) <= 1 &&
                      Math.abs(picture.box.top + 16 - innerHeight / 2) <= 1,
    });
  };
  const record = (what, x, y) => {
    const list = JSON.parse(sessionStorage.getItem(key) ?? '[]');
    list.push({ what, ...probe(x, y) });
    sessionStorage.setItem(key, JSON.stringify(list));
  };
  window.acessoTestLockProbe = probe;
  document.addEventListener('DOMContentLoaded', () => record('parsed', 0, 0));
  window.addEventListener('mousedown', (e) => record('mousedown', e.clientX, e.clientY), true);
  window.addEventListener('pagehide', () => record('pagehide', 0, 0));
}

test('the page lock shows while a page loads and from a click on Entrar until the next page; ' +
     'a second click meanwhile sends nothing', kTestTimeout, async () => {
  const { context, page, dialogs, posts } = await openPage(browser);
  try {
    await page.addInitScript(recordLock);
    await openLogin(page, server.url);
    await fillLogin(page, kJose, false);
    const button = await entrar(page).boundingBox();
    const [x, y] = [button.x + button.width / 2, button.y + button.height / 2];

    // Hold the submit at the browser, so that the second click comes while the first
    // request is under way; without the lock it would send the page again.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let arrived;
    const arrival = new Promise((resolve) => { arrived = resolve; });
    await page.route('**/EXEC', async (route) => {
      arrived();
      await held;
      await route.continue();
    });
    const before = posts.length;
    const loaded = page.waitForEvent('load');
    // Playwright's click waits for the navigation it starts, which is held until release().
    const clicked = entrar(page).click();
    clicked.catch(() => {});
    await arrival;
    await page.mouse.click(x, y);
    await page.keyboard.press('Enter');  // the button still has the focus
    release();
    await Promise.all([clicked, loaded]);
    await expectHomePage(page);
    await page.waitForLoadState('networkidle');
    assert.equal(posts.length - before, 1, posts.map((r) => r.postData()).join('\n'));

    const records = (await page.evaluate(
      () => JSON.parse(sessionStorage.getItem('acessoTestLockRecords') ?? '[]')))
      .filter((r) => r.page !== null);
    assert.deepEqual(records.map((r) => `${r.page} ${r.what}`), [
      'TfrmLogin parsed', 'TfrmLogin mousedown', 'TfrmLogin mousedown', 'TfrmLogin pagehide',
      'TfrmHome parsed',
    ], JSON.stringify(records));
    const [loginLoading, firstClick, secondClick, loginGone, homeLoading] = records;
    const expectLocked = (r) => assert.deepEqual(
      [r.shown, r.covers, r.pictureCentred], [true, true, true], JSON.stringify(r));
    expectLocked(loginLoading);
    assert.equal(firstClick.shown, false, JSON.stringify(firstClick));
    assert.equal(firstClick.reached, 'btnEntrar');
    expectLocked(secondClick);
    assert.equal(secondClick.lockReached, true, JSON.stringify(secondClick));
    expectLocked(loginGone);
    expectLocked(homeLoading);

    // Loaded: the lock is gone and the link takes clicks.
    const link = await voltar(page).boundingBox();
    const home = await page.evaluate(([px, py]) => window.acessoTestLockProbe(px, py),
                                     [link.x + 2, link.y + 2]);
    assert.equal(home.shown, false);
    assert.equal(home.reached, 'Voltar');
    assert.deepEqual(dialogs, []);
  } finally {
    await context.close();
  }
});

// Serves `pages` ({path: html}) from 127.0.0.1 on a port of its own: another origin of the same
// host, as a page on another port would be. Resolves to { origin, close() }.
async function serveOtherOrigin(pages) {
  const other = http.createServer((request, response) => {
    const html = pages[request.url];
    response.writeHead(html === undefined ? 404 : 200, { 'Content-Type': 'text/html' });
    response.end(html ?? '');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${other.address().port}`,
    close: () => new Promise((resolve) => other.close(resolve)),
  };
}

// A page that posts `fields` to `action` as soon as it loads.
function autoPostingPage(action, fields) {
  const inputs = Object.entries(fields)
    .map(([name, value]) => `<input type="hidden" name="${name}" value="${value}">`).join('');
  return `<!DOCTYPE html><html><body><form method="post" action="${action}">${inputs}</form>` +
         '<script>document.forms[0].submit();</script></body></html>';
}

test('another site\'s page cannot log a victim into a session the attacker knows', kTestTimeout,
     async () => {
  const attacker = await openPage(browser);
  const victim = await openPage(browser);
  let other;
  try {
    const loginResponse = attacker.page.waitForResponse(
      (r) => r.request().method() === 'POST' && r.url().endsWith('/EXEC'));
    await openLogin(attacker.page, server.url);
    const headers = await (await loginResponse).allHeaders();
    assert.equal(headers['x-content-type-options'], 'nosniff');
    assert.equal(headers['referrer-policy'], 'same-origin');
    assert.equal(headers['content-security-policy'], "frame-ancestors 'self'");
    const id = await attacker.page.locator('input[name=IW_SessionID_]').inputValue();
    assert.equal(await attacker.page.locator('input[name=IW_TrackID_]').inputValue(), '1');

    other = await serveOtherOrigin({
      '/trap.html': autoPostingPage(`${server.url}EXEC`, {
        IW_SessionID_: id, IW_TrackID_: '1', IW_FormName: 'frmLogin', IW_FormClass: 'TfrmLogin',
        IW_Action: 'btnEntrar', edtUsuario: kMaria.name, edtSenha: kMaria.password,
      }),
    });
    const planted = victim.page.waitForResponse((r) => r.request().method() === 'POST');
    await victim.page.goto(`${other.origin}/trap.html`);
    const refused = await planted;
    assert.equal((await refused.request().allHeaders()).origin, other.origin);
    assert.equal(refused.status(), 403);
    const body = await refused.text();
    assert.ok(body.includes('Cross-site request refused.'), body);
    assert.ok(!body.includes(id), body);
    assert.deepEqual(await victim.context.cookies(), []);

    // The attacker's page goes on where it was: the login page, its number not overtaken.
    await submit(attacker.page, () => entrar(attacker.page).click());
    await waitForDialogs(attacker.dialogs, 1);
    assert.deepEqual(attacker.dialogs, [kEmptyField]);
    assert.equal(await attacker.page.locator('input[name=edtUsuario]').count(), 1);
    assert.equal(await attacker.page.getByText(kWelcome, { exact: true }).count(), 0);
  } finally {
    await other?.close();
    await attacker.context.close();
    await victim.context.close();
  }
});

test('pages show only in frames of their own origin, where the time-out page takes the window',
     kTestTimeout, async () => {
  const { context, page } = await openPage(browser);
  let other;
  try {
    const own = `${server.url}framed.html`;
    await context.route(own, (route) => route.fulfill({
      status: 200, contentType: 'text/html',
      body: '<!DOCTYPE html><html><body><iframe src="/EXEC"></iframe></body></html>',
    }));
    await page.goto(own);
    await page.getByText('A time-out has occurred').waitFor({ state: 'visible' });
    assert.equal(await page.locator('iframe').count(), 0);

    other = await serveOtherOrigin({
      '/framed.html': `<!DOCTYPE html><html><body><iframe src="${server.url}"></iframe></body></html>`,
    });
    const blocked = page.waitForEvent('requestfailed', (r) => r.url() === server.url);
    await page.goto(`${other.origin}/framed.html`);
    assert.equal((await blocked).failure()?.errorText, 'net::ERR_BLOCKED_BY_RESPONSE');
    const child = page.frames().find((f) => f !== page.mainFrame());
    assert.equal(await child.locator('input[name=IW_SessionID_]').count(), 0);
  } finally {
    await other?.close();
    await context.close();
  }
});

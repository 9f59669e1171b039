// The login flow once over acesso's own HTTPS, in a real Chromium that takes the test's
// self-signed certificate: the remembered login's cookies are secure in the browser's jar,
// and they bring the login back on the next visit over HTTPS.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  launchChromium, openLogin, openPage, setCookieLines, startAcesso, submit,
} from './harness.mjs';

const kMaria = { name: 'maria', password: 'outra senha' };
const kWelcome = 'Login efetuado com êxito!';
const kTestTimeout = { timeout: 90_000 };

let server;
let browser;

before(async () => {
  server = await startAcesso({ users: [kMaria], tls: true });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  if (server) assert.equal(await server.stop(), 0, `acesso output:\n${server.output()}`);
});

test('a remembered login over HTTPS sets secure cookies that bring it back', kTestTimeout,
     async () => {
  assert.match(server.url, /^https:\/\/127\.0\.0\.1:\d+\/$/);
  const { context, page, dialogs } = await openPage(browser, { ignoreHTTPSErrors: true });
  try {
    await openLogin(page, server.url);
    assert.ok(page.url().startsWith(server.url), page.url());
    await page.locator('input[name=edtUsuario]').fill(kMaria.name);
    await page.locator('input[name=edtSenha]').fill(kMaria.password);
    await page.locator('input[name=ckbLembrarSenha]').setChecked(true);
    const response = await submit(page, () => page.getByRole('button', { name: 'Entrar' }).click());
    await page.getByText(kWelcome, { exact: true }).waitFor({ state: 'visible' });
    assert.deepEqual(dialogs, []);
    assert.equal(response.headers()['strict-transport-security'], 'max-age=31536000');
    const lines = await setCookieLines(response);
    assert.equal(lines.length, 2, lines.join('\n'));
    for (const line of lines) assert.match(line, /;\s*secure(;|$)/i, line);

    const cookies = Object.fromEntries((await context.cookies()).map((c) => [c.name, c]));
    assert.deepEqual(Object.keys(cookies).sort(), ['pwd', 'usr']);
    assert.equal(cookies.usr.secure, true);
    assert.equal(cookies.pwd.secure, true);
    assert.equal(cookies.pwd.httpOnly, true);

    // A new visit over HTTPS: the browser sends them back and the login page is filled.
    await openLogin(page, server.url);
    assert.equal(await page.locator('input[name=edtUsuario]').inputValue(), kMaria.name);
    assert.equal(await page.locator('input[name=ckbLembrarSenha]').isChecked(), true);
  } finally {
    await context.close();
  }
});

// End to end in a real browser: Debian's chromium (headless) with the Tarsel
// extension loaded and the native-messaging manifest installed opens course
// pages served on loopback. The native host must start Tarsel (detached, not
// as a child of the browser), each course page must get "InitTarselFinish"
// exactly once, no earlier than 2 s after it loaded, and a page without the
// plug-in object must get nothing. Prints "PASS" and exits 0, or exits 1.
//
//   node e2e.mjs --extension DIR --user-data DIR
import { chromium } from "playwright-core";
import fs from "node:fs";
import http from "node:http";

const arg = (name) => {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[i + 1];
};
const extension = arg("--extension");
const userData = arg("--user-data");

// A browser that hangs must not hang the test run.
setTimeout(() => {
  console.log("FAIL timed out");
  process.exit(1);
}, 180000).unref();

let failed = false;
const check = (ok, what) => {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failed = true;
};

// Live processes whose command name is `name` (the kernel keeps its first 15
// characters), with their parent's pid.
function processes(name) {
  name = name.slice(0, 15);
  const found = [];
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (comm === name && state !== "Z") found.push({ pid: Number(pid), ppid: Number(ppid) });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

const coursePage = `<!doctype html>
<html><head><title>course</title><script>
  window.tarselEvents = [];
  window.loadedAt = performance.now();
  window.addEventListener("InitTarselFinish", (e) =>
    window.tarselEvents.push({ detail: e.detail, at: performance.now() - window.loadedAt }));
</script></head>
<body><object type="application/skarven-firefox-plugin" width="1" height="1"></object>
<p>lesson 1</p></body></html>`;
const plainPage = coursePage.replace(/<object[^>]*><\/object>/, "");

const server = http.createServer((req, res) => {
  res.setHeader("content-type", "text/html; charset=utf-8");
  res.end(req.url.startsWith("/plain") ? plainPage : coursePage);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const base = `http://127.0.0.1:${server.address().port}`;

check(processes("Tarsel").length === 0, "no Tarsel runs before the browser");

const context = await chromium.launchPersistentContext(userData, {
  executablePath: "/usr/bin/chromium",
  headless: false, // the flag below asks for the headless mode that loads extensions
  ignoreDefaultArgs: ["--disable-extensions", "--headless"],
  args: [
    "--headless=new",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    `--disable-extensions-except=${extension}`,
    `--load-extension=${extension}`,
  ],
});
try {
  const plain = await context.newPage();
  await plain.goto(`${base}/plain.html`);

  const page = await context.newPage();
  await page.goto(`${base}/course.html`);
  await page.waitForFunction(() => window.tarselEvents.length > 0, null, { timeout: 60000 });
  const first = await page.evaluate(() => window.tarselEvents);
  check(first.length === 1 && first[0].detail === true, "course page got InitTarselFinish(true)");
  check(first[0].at >= 2000, `not before 2 s (after ${Math.round(first[0].at)} ms)`);
  check(
    (await page.getAttribute("object", "data-tarsel-ready")) === "true",
    "the embedded object is marked ready"
  );

  const hosts = processes("Tarsel");
  check(hosts.length === 1, `one Tarsel runs (${hosts.length})`);
  const browserSide = new Set(
    [...processes("chromium"), ...processes("tarsel-native-host")].map((p) => p.pid)
  );
  check(
    hosts.length === 1 && !browserSide.has(hosts[0].ppid),
    "Tarsel is not a child of the browser or of the native host"
  );

  // A second course page: its own event, no second host.
  const second = await context.newPage();
  await second.goto(`${base}/course2.html`);
  await second.waitForFunction(() => window.tarselEvents.length > 0, null, { timeout: 60000 });
  check((await second.evaluate(() => window.tarselEvents.length)) === 1, "second page got its event");
  check(processes("Tarsel").length === 1, "still one Tarsel");

  // Some more readiness rounds: the event is not repeated; the plain page got none.
  await page.waitForTimeout(4500);
  check((await page.evaluate(() => window.tarselEvents.length)) === 1, "the event fired once");
  check((await plain.evaluate(() => window.tarselEvents.length)) === 0, "plain page got no event");
} catch (e) {
  check(false, `browser run: ${e.message}`);
} finally {
  await context.close();
  server.close();
}
check(processes("Tarsel").length === 1, "Tarsel keeps running after the browser closed");
console.log(failed ? "FAILED" : "PASS");
process.exit(failed ? 1 : 0);

// The demo in a real browser: Debian's chromium (headless, driven by
// playwright-core) plays the demo's player page through the engine, then
// opens the engine's status page, whose plot must show the bytes that came
// from the origin while it played; a screenshot of it is kept. Prints "PASS"
// and exits 0, or exits 1.
//
//   node demo_status.mjs --player URL --status URL --shot FILE
import { chromium } from "playwright-core";

const arg = (name) => {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[i + 1];
};
const player = arg("--player");
const status = arg("--status");
const shot = arg("--shot");

setTimeout(() => {
  console.log("FAIL timed out");
  process.exit(1);
}, 150000).unref();

let failed = false;
const check = (ok, what) => {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failed = true;
};

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--autoplay-policy=no-user-gesture-required"],
});
try {
  const page = await browser.newPage();
  await page.goto(player);
  // Playing means the clock moves: the engine answered with media the
  // browser could decode, chunk after chunk.
  const played = await page
    .waitForFunction(
      () => {
        const v = document.getElementById("lecture");
        return v && !v.error && v.currentTime > 4 && v;
      },
      null,
      { timeout: 60000, polling: 250 },
    )
    .then(() => true)
    .catch(() => false);
  const state = await page.evaluate(() => {
    const v = document.getElementById("lecture");
    return { time: v.currentTime, error: v.error && v.error.code, duration: v.duration };
  });
  check(played, `the lecture plays through the engine (${JSON.stringify(state)})`);

  const figures = await (await page.request.get(status + ".json")).json();
  check(figures.totals.origin_bytes > 0, `bytes came from the origin (${figures.totals.origin_bytes})`);
  check(
    figures.files.length === 1 && figures.files[0].name === "lecture.mp4" && figures.files[0].playing,
    "the lecture is listed as playing, by its name",
  );

  const statusPage = await browser.newPage();
  const answer = await statusPage.goto(status);
  check(answer.status() === 200, "the status page answers");
  check(answer.headers()["access-control-allow-origin"] === undefined, "without a CORS header");
  // The origin's curve has points above the baseline: bytes per second drawn.
  const drawn = await statusPage.evaluate(() => {
    const line = document.querySelector("#plot polyline.flow-origin");
    const height = Number(document.querySelector("#plot").getAttribute("height"));
    if (!line) return -1;
    return line
      .getAttribute("points")
      .trim()
      .split(/\s+/)
      .filter((p) => Number(p.split(",")[1]) < height - 3).length;
  });
  check(drawn > 0, `the plot shows the origin's bytes (${drawn} seconds above zero)`);
  const bars = await statusPage.locator("svg.chunks rect").count();
  check(bars > 0, `the lecture's chunk bar is drawn (${bars} runs)`);
  check((await statusPage.locator("script").count()) === 0, "the page carries no script");
  await statusPage.screenshot({ path: shot, fullPage: true });
  console.log(`screenshot: ${shot}`);
} finally {
  await browser.close();
}
console.log(failed ? "FAIL" : "PASS");
process.exit(failed ? 1 : 0);

// One native-messaging conversation per course page: the native host
// (com.skarven.tarsel) starts the Tarsel host when it does not run, keeps it
// running while the page is open and says once when it is ready; the page's
// content script turns that into the page's event. Closing the page ends the
// conversation (the Tarsel host keeps running).
const api = globalThis.browser ?? globalThis.chrome;
const HOST = "com.skarven.tarsel";

api.runtime.onConnect.addListener((page) => {
  if (page.name !== "tarsel-course-page" || !page.sender || !page.sender.tab) {
    page.disconnect();
    return;
  }
  let native;
  try {
    native = api.runtime.connectNative(HOST);
  } catch (e) {
    console.warn("tarsel: cannot reach the native host:", e);
    page.disconnect();
    return;
  }
  native.onMessage.addListener((msg) => {
    if (msg === null || typeof msg !== "object") return;
    if (msg.type === "ready") {
      page.postMessage({ type: "engine-ready" });
    } else if (msg.type === "error") {
      console.warn("tarsel: native host:", String(msg.message));
    }
  });
  native.onDisconnect.addListener(() => {
    const err = api.runtime.lastError;
    if (err) console.warn("tarsel: native host ended:", err.message);
    page.disconnect();
  });
  page.onDisconnect.addListener(() => native.disconnect());
});

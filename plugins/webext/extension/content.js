// Course pages embed an object of the plug-in's MIME type. On such a page this
// script asks the extension to keep the Tarsel host running and, once the host
// is ready, gives the page the event the old plug-ins gave it: a window event
// "InitTarselFinish" with detail true, fired once per page. The embedded
// element also gets data-tarsel-ready="true", for pages that look later.
(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const MIME = "application/skarven-firefox-plugin";
  const selector = `object[type="${MIME}"], embed[type="${MIME}"]`;
  if (document.querySelector(selector) === null) return;

  const port = api.runtime.connect({ name: "tarsel-course-page" });
  let fired = false;
  port.onMessage.addListener((msg) => {
    if (fired || msg === null || typeof msg !== "object" || msg.type !== "engine-ready") return;
    fired = true;
    for (const el of document.querySelectorAll(selector)) el.dataset.tarselReady = "true";
    window.dispatchEvent(new CustomEvent("InitTarselFinish", { detail: true }));
  });
})();

'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  $('page-url').textContent = location.href;

  const controls = [];
  // Each control calls one native command and shows its reply.
  function addControl(label, run) {
    const button = document.createElement('button');
    button.textContent = label;
    button.addEventListener('click', async () => {
      const reply = await run();
      $('reply').textContent = label + ' → ' + JSON.stringify(reply, null, 2);
    });
    $('buttons').appendChild(button);
    controls.push(button);
  }

  function bridgeReady() {
    return !!(window.VXN_NATIVE && window.VXN_NATIVE.__vxn_injected);
  }

  function showBridgeState() {
    $('bridge-state').textContent = bridgeReady()
      ? '已连接（版本 ' + window.VXN_NATIVE.version + '）'
      : '未连接';
  }

  window.QIRELO_DEMO = { addControl: addControl };
  showBridgeState();
  // The native side injects the bridge once the page has finished loading.
  window.addEventListener('load', () => setTimeout(showBridgeState, 300));
})();

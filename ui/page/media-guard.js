// Takes camera and microphone off every iframe under a root, now and as it changes. The
// observer's callbacks run before any network response, so a frame's document is always made
// with the allow attribute as left here. Uses only what it took before the page's scripts ran.
// The program puts in the roots it watches where the marker stands.
(() => {
  const guarded = /^\s*(camera|microphone)(\s|$)/i;
  const getAttribute = Element.prototype.getAttribute;
  const setAttribute = Element.prototype.setAttribute;
  const querySelectorAll = Element.prototype.querySelectorAll;
  const observe = MutationObserver.prototype.observe;
  const Observer = MutationObserver;
  const WeakSetOf = WeakSet;
  const has = WeakSet.prototype.has;
  const add = WeakSet.prototype.add;
  const observed = new WeakSetOf();
  const strip = (frame) => {
    const allow = getAttribute.call(frame, 'allow');
    if (allow === null) return;
    const kept = allow.split(';').filter((directive) => !guarded.test(directive)).join(';');
    if (kept !== allow) setAttribute.call(frame, 'allow', kept);
  };
  const sweep = (node) => {
    if (node.nodeType !== 1) return;
    if (node.localName === 'iframe') strip(node);
    for (const element of querySelectorAll.call(node, 'iframe')) strip(element);
  };
  const watcher = new Observer((records) => {
    for (const record of records) {
      if (record.type === 'attributes') {
        if (record.target.localName === 'iframe') strip(record.target);
      } else {
        for (const node of record.addedNodes) sweep(node);
      }
    }
  });
  const watch = (root) => {
    if (has.call(observed, root)) return;
    add.call(observed, root);
    observe.call(watcher, root,
                 {subtree: true, childList: true, attributes: true, attributeFilter: ['allow']});
    for (const child of root.children || []) sweep(child);
  };
  __KESTRIN_GUARD_ROOTS__;
})();

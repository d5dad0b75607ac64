// In the page's world of every frame, first of all: assigning document.domain does nothing. A
// document that relaxed its domain can be scripted by any other host below that domain, which
// would then call the program with the document's grants. As in an origin-keyed agent cluster,
// the setter is kept but ignores its value, and the property cannot be defined again; the getter
// stays the engine's own. A lock already in place is left as it is.
(() => {
  const own = Object.getOwnPropertyDescriptor(Document.prototype, 'domain');
  if (!own || !own.configurable) return;
  Object.defineProperty(Document.prototype, 'domain', {
    get: own.get,
    set: Object.getOwnPropertyDescriptor({set domain(value) {}}, 'domain').set,
    enumerable: own.enumerable,
    configurable: false,
  });
})();

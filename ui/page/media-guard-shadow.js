// The media guard's roots in the page's world: the shadow trees its scripts make (those of mode
// "closed" are out of the other world's sight).
  const attachShadow = Element.prototype.attachShadow;
  Object.defineProperty(Element.prototype, 'attachShadow', {
    value: function attachShadow_(init) {
      const root = attachShadow.call(this, init);
      watch(root);
      return root;
    },
    writable: true, configurable: true, enumerable: true,
  });

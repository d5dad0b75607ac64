// An expression, true in a frame whose origin is not the top document's or is opaque.
(() => {
  const ancestors = location.ancestorOrigins;
  if (!ancestors || ancestors.length === 0) return false;
  return self.origin === 'null' || self.origin !== ancestors[ancestors.length - 1];
})()

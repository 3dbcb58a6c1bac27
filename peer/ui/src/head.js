// The phone layout, applied before anything renders: "?surface=mobile".
(function () {
  if (new URLSearchParams(window.location.search).get('surface') !== 'mobile') return;
  document.documentElement.classList.add('mobile-surface');
  const viewport = document.querySelector('meta[name="viewport"]');
  if (viewport) {
    viewport.setAttribute('content', 'width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no, viewport-fit=cover, interactive-widget=resizes-content');
  }
  document.title = 'zureRA Chat';
})();

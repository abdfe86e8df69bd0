// Colour themes: apply, cycle and store.
// Uses: setOrderStatus

const THEMES = [
  { name: 'default', label: 'Default' },
  { name: 'terminal', label: 'Terminal Green' },
  { name: 'cyberpunk', label: 'Neon Cyberpunk' },
  { name: 'blood', label: 'Blood Red' },
  { name: 'metal', label: 'Metal' },
];
let themeIndex = 0;

function applyTheme(name) {
  const root = document.documentElement;
  if (!name || name === 'default') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', String(name));
  // A stored name no theme knows keeps the default colours and cycles on from the first theme.
  themeIndex = Math.max(0, THEMES.findIndex((theme) => theme.name === name));
}

function cycleTheme() {
  themeIndex = (themeIndex + 1) % THEMES.length;
  const theme = THEMES[themeIndex];
  applyTheme(theme.name);
  window.orvantix.invoke('save_theme', { theme: theme.name }).catch((error) => {
    console.warn('Failed to save theme:', error);
  });
  setOrderStatus('Theme: ' + theme.label);
}

// The configuration dialog: read the settings into the form, show the broker's field group, save
// the eight keys.
// Uses: byId, setText, isNum, setStatusText, showElement, commandErrorText, pageState

const BROKER_LABELS = { dxtrade: 'dxTrade', ibkr: 'IBKR' };

// The broker's display name, from the configuration dialog's selector at the time of drawing.
function brokerLabel() {
  const value = byId('cfg-broker').value;
  return Object.prototype.hasOwnProperty.call(BROKER_LABELS, value) ? BROKER_LABELS[value] : value;
}

function setBrokerSelector(brokerType) {
  byId('cfg-broker').value = brokerType || 'dxtrade';
}

function configText(value) {
  return value === undefined || value === null ? '' : String(value);
}

function showBrokerGroup(brokerType) {
  const dxtrade = brokerType === 'dxtrade';
  showElement(byId('cfg-dxtrade-fields'), dxtrade);
  showElement(byId('cfg-ibkr-fields'), !dxtrade);
}

function fillConfigForm(config) {
  setBrokerSelector(config.broker_type);
  showBrokerGroup(byId('cfg-broker').value);
  byId('cfg-url').value = configText(config.base_url);
  byId('cfg-user').value = configText(config.username);
  byId('cfg-pass').value = configText(config.password);
  byId('cfg-gateway').value = configText(config.gateway_address);
  byId('cfg-client-id').value = isNum(config.client_id) ? String(config.client_id) : '';
  byId('cfg-account').value = configText(config.account_id);
  byId('cfg-allow-live').checked = config.allow_live === true;
}

// The dialog's own line for a failed save; empty while there is none to tell.
function setConfigError(text) {
  setText(byId('cfg-error'), text);
}

// A failed save, told in the dialog and scrolled into its view: the dialog scrolls in a small
// window, and a save by Enter in its first field leaves its foot out of view.
function showConfigError(text) {
  setConfigError(text);
  byId('cfg-error').scrollIntoView({ block: 'nearest' });
}

async function openConfigModal() {
  setConfigError('');
  try {
    const config = await window.orvantix.invoke('get_config');
    if (config && typeof config === 'object') fillConfigForm(config);
  } catch (error) {
    console.warn('Failed to load config:', error);
  }
  showElement(byId('config-modal'), true);
  pageState.configModalOpen = true;
  // The first field shown (the Broker URL, or the Gateway Address for IBKR): a hidden one takes
  // no focus, and the keys typed next would go nowhere.
  const fields = [...byId('config-form').querySelectorAll('input')];
  const first = fields.find((field) => field.getClientRects().length > 0);
  if (first) first.focus();
}

// A typed password never outlives the dialog: closing it, by any way, forgets it.
function closeConfigModal() {
  const modal = byId('config-modal');
  byId('cfg-pass').value = '';
  // A field of the hidden dialog that kept the focus would swallow every hotkey.
  if (modal.contains(document.activeElement)) document.activeElement.blur();
  showElement(modal, false);
  pageState.configModalOpen = false;
}

function readConfigForm() {
  const clientId = byId('cfg-client-id').value.trim();
  return {
    broker_type: byId('cfg-broker').value,
    base_url: byId('cfg-url').value.trim(),
    username: byId('cfg-user').value.trim(),
    password: byId('cfg-pass').value,
    gateway_address: byId('cfg-gateway').value.trim(),
    client_id: clientId === '' ? null : Number(clientId),
    account_id: byId('cfg-account').value.trim(),
    allow_live: byId('cfg-allow-live').checked,
  };
}

// Reached only once the web view's own checks of the form passed (Client ID whole and >= 0).
async function handleConfigSubmit(event) {
  event.preventDefault();
  setConfigError('');
  try {
    await window.orvantix.invoke('save_config', { config: readConfigForm() });
  } catch (error) {
    // The fields stay as typed, the password included, so the trader can correct and retry.
    // The toolbar's status lies dimmed behind the dialog: the dialog says it too, in view.
    const text = 'Save failed: ' + commandErrorText(error);
    setStatusText(text);
    showConfigError(text);
    return;
  }
  setStatusText('Config saved');
  closeConfigModal();
}

function initConfigDialog() {
  byId('config-form').addEventListener('submit', handleConfigSubmit);
  byId('cfg-cancel').addEventListener('click', closeConfigModal);
  byId('cfg-broker').addEventListener('change', () => showBrokerGroup(byId('cfg-broker').value));
  byId('cfg-pass-toggle').addEventListener('click', () => {
    const field = byId('cfg-pass');
    field.type = field.type === 'password' ? 'text' : 'password';
  });
}

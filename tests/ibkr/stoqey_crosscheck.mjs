// Cross-checks the fake TWS gateway against @stoqey/ib, a TWS API client nobody here wrote:
// it must read the gateway's answers, and the gateway must decode its requests field by field.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import stoqey from '@stoqey/ib';

const { IBApi, EventName } = stoqey;
const kWait = 5000;

// Starts the gateway program; resolves with its port and a reader of its decoded requests.
function startGateway(serverVersion) {
  const program = process.env.TWS_GATEWAY_FAKE;
  assert.ok(program, 'TWS_GATEWAY_FAKE names the gateway program');
  const child = spawn(program, ['--server-version', String(serverVersion)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const requests = [];
  const waiters = [];
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const listening = /^LISTENING (\d+)$/.exec(line);
      if (listening) {
        resolve({ child, port: Number(listening[1]), waitRequest });
        return;
      }
      requests.push(JSON.parse(line));
      for (const w of [...waiters]) w();
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`gateway exited with ${code}`)));
  });

  // The nth request with that message id (1 = first).
  function waitRequest(id, nth = 1) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = requests.filter((r) => r.id === id);
        if (found.length >= nth) {
          waiters.splice(waiters.indexOf(check), 1);
          clearTimeout(timer);
          resolve(found[nth - 1]);
        }
      };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(check), 1);
        reject(new Error(`no request ${id} reached the gateway`));
      }, kWait);
      waiters.push(check);
      check();
    });
  }
}

// Resolves with the event's arguments the first time `event` fires.
function once(ib, event) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} event`)), kWait);
    ib.once(event, (...args) => {
      clearTimeout(timer);
      resolve(args);
    });
  });
}

// Collects `item` events until `end` fires.
function collect(ib, item, end) {
  const items = [];
  const onItem = (...args) => items.push(args);
  ib.on(item, onItem);
  return once(ib, end).then(() => {
    ib.off(item, onItem);
    return items;
  });
}

function named(request) {
  return Object.fromEntries(request.named);
}

// The newest version we speak, and one below the layout changes of 164 to 177.
for (const serverVersion of [178, 163]) {
test(`@stoqey/ib and the fake gateway agree at server version ${serverVersion}`, async (t) => {
  const gateway = await startGateway(serverVersion);
  t.after(() => gateway.child.stdin.end());
  const ib = new IBApi({ host: '127.0.0.1', port: gateway.port, clientId: 1 });
  const errors = [];
  ib.on(EventName.error, (error, code, reqId) => errors.push({ message: error?.message, code, reqId }));
  t.after(() => ib.disconnect());

  const nextValidId = once(ib, EventName.nextValidId);
  ib.connect();
  const [firstOrderId] = await nextValidId;
  const startApi = await gateway.waitRequest(71);
  assert.equal(startApi.server_version, serverVersion);
  assert.equal(startApi.decode_error, '');
  assert.equal(named(startApi).clientId, '1');

  await t.test('managed accounts', async () => {
    const answer = once(ib, EventName.managedAccounts);
    ib.reqManagedAccts();
    const [accounts] = await answer;
    assert.equal(accounts, 'DU1234567');
    assert.equal((await gateway.waitRequest(17)).decode_error, '');
  });

  await t.test('positions', async () => {
    const rows = collect(ib, EventName.position, EventName.positionEnd);
    ib.reqPositions();
    const positions = await rows;
    assert.equal(positions.length, 1);
    const [account, contract, position, avgCost] = positions[0];
    assert.equal(account, 'DU1234567');
    assert.equal(contract.conId, 272093);
    assert.equal(contract.symbol, 'MSFT');
    assert.equal(contract.secType, 'STK');
    assert.equal(contract.tradingClass, 'NMS');
    assert.equal(Number(position), 10);
    assert.equal(avgCost, 299.5);
    ib.cancelPositions();
  });

  await t.test('account summary', async () => {
    const rows = collect(ib, EventName.accountSummary, EventName.accountSummaryEnd);
    ib.reqAccountSummary(9001, 'All', 'NetLiquidation,BuyingPower');
    const summary = await rows;
    assert.deepEqual(
      summary.map(([reqId, account, tag, value, currency]) => [reqId, account, tag, value, currency]),
      [
        [9001, 'DU1234567', 'NetLiquidation', '1000000.00', 'USD'],
        [9001, 'DU1234567', 'BuyingPower', '4000000.00', 'USD'],
      ],
    );
    const request = named(await gateway.waitRequest(62));
    assert.deepEqual(request, { id: '62', version: '1', reqId: '9001', group: 'All', tags: 'NetLiquidation,BuyingPower' });
    ib.cancelAccountSummary(9001);
  });

  await t.test('open orders', async () => {
    const statuses = [];
    const onStatus = (...args) => statuses.push(args);
    ib.on(EventName.orderStatus, onStatus);
    const orders = collect(ib, EventName.openOrder, EventName.openOrderEnd);
    ib.reqAllOpenOrders();
    const open = await orders;
    ib.off(EventName.orderStatus, onStatus);
    assert.equal(open.length, 1);
    const [orderId, contract, order, orderState] = open[0];
    assert.equal(orderId, 7);
    assert.equal(contract.conId, 272093);
    assert.equal(contract.symbol, 'MSFT');
    assert.equal(order.action, 'BUY');
    assert.equal(Number(order.totalQuantity), 10);
    assert.equal(order.orderType, 'LMT');
    assert.equal(order.lmtPrice, 300);
    assert.equal(order.tif, 'GTC');
    assert.equal(order.account, 'DU1234567');
    assert.equal(order.clientId, 1);
    assert.equal(order.permId, 1234567890);
    assert.equal(orderState.status, 'Submitted');
    assert.equal(statuses.length, 1);
    const [statusId, status, filled, remaining] = statuses[0];
    assert.equal(statusId, 7);
    assert.equal(status, 'Submitted');
    assert.equal(Number(filled), 0);
    assert.equal(Number(remaining), 10);
  });

  await t.test('contract details and symbol search', async () => {
    const rows = collect(ib, EventName.contractDetails, EventName.contractDetailsEnd);
    ib.reqContractDetails(9002, { symbol: 'MSFT', secType: 'STK', exchange: 'SMART', currency: 'USD' });
    const details = await rows;
    assert.equal(details.length, 1);
    const [reqId, d] = details[0];
    assert.equal(reqId, 9002);
    assert.equal(d.contract.conId, 272093);
    assert.equal(d.contract.symbol, 'MSFT');
    assert.equal(d.longName, 'MICROSOFT CORP');
    assert.equal(d.minTick, 0.01);
    assert.equal(d.stockType, 'COMMON');
    const request = await gateway.waitRequest(9);
    assert.equal(request.decode_error, '');
    assert.equal(named(request).symbol, 'MSFT');
    assert.equal(named(request).exchange, 'SMART');

    const samples = once(ib, EventName.symbolSamples);
    ib.reqMatchingSymbols(9003, 'MS');
    const [samplesId, descriptions] = await samples;
    assert.equal(samplesId, 9003);
    assert.equal(descriptions.length, 1);
    assert.equal(descriptions[0].contract.conId, 272093);
    assert.equal(descriptions[0].contract.symbol, 'MSFT');
    assert.equal(descriptions[0].contract.primaryExch, 'NASDAQ');
    assert.deepEqual(named(await gateway.waitRequest(81)), { id: '81', reqId: '9003', pattern: 'MS' });
  });

  await t.test('placing orders', async () => {
    const cases = [
      { order: { action: 'BUY', orderType: 'LMT', totalQuantity: 10, lmtPrice: 300, tif: 'GTC' },
        expect: { action: 'BUY', totalQuantity: 10, orderType: 'LMT', lmtPrice: 300, tif: 'GTC' } },
      { order: { action: 'SELL', orderType: 'MKT', totalQuantity: 5, tif: 'DAY' },
        expect: { action: 'SELL', totalQuantity: 5, orderType: 'MKT', lmtPrice: null, tif: 'DAY' } },
    ];
    let nth = 0;
    for (const { order, expect } of cases) {
      nth += 1;
      const orderId = firstOrderId + nth - 1;
      const answer = once(ib, EventName.openOrder);
      ib.placeOrder(orderId,
        { symbol: 'MSFT', secType: 'STK', exchange: 'SMART', currency: 'USD' },
        { ...order, account: 'DU1234567', transmit: true });
      const request = await gateway.waitRequest(3, nth);
      assert.equal(request.decode_error, '', `placeOrder ${nth} fits the layout`);
      const f = named(request);
      assert.equal(Number(f.orderId), orderId);
      assert.equal(f.symbol, 'MSFT');
      assert.equal(f.secType, 'STK');
      assert.equal(f.exchange, 'SMART');
      assert.equal(f.currency, 'USD');
      assert.equal(f.action, expect.action);
      assert.equal(Number(f.totalQuantity), expect.totalQuantity);
      assert.equal(f.orderType, expect.orderType);
      if (expect.lmtPrice === null) {
        assert.equal(f.lmtPrice, '', 'an unset limit price goes out empty');
      } else {
        assert.equal(Number(f.lmtPrice), expect.lmtPrice);
      }
      assert.equal(f.auxPrice, '');
      assert.equal(f.tif, expect.tif);
      assert.equal(f.account, 'DU1234567');
      assert.equal(f.transmit, '1');
      assert.equal(f.deltaNeutralOrderType, '');
      assert.equal(f.conditionsCount, '0');
      // The gateway answers with the order as it understood it.
      const [answeredId, , answered, state] = await answer;
      assert.equal(answeredId, orderId);
      assert.equal(answered.action, expect.action);
      assert.equal(answered.orderType, expect.orderType);
      assert.equal(state.status, 'Submitted');
    }
  });

  assert.deepEqual(errors.filter((e) => ![2104, 2106, 2158].includes(e.code)), []);
});
}

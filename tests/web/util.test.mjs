// The page's helpers without a browser (tools/web/util.js): numbers typed with either decimal
// mark, values to their type's precision, the measurement between two cursors, the export's
// chart-data file, the difference of two recordings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  colourFor, difference, formatNumber, hex, parseChartData, parseNumber, statsBetween, timingRule, unitOf, valueAt,
} from '../../tools/web/util.js';

test('numbers typed in any locale: "1,5" is 1.5 and says so, group separators are refused', () => {
  const cases = [
    // text, locale, value or null (refused), a note expected
    ['1.5', 'en-US', 1.5, false],
    ['1,5', 'en-US', 1.5, true],
    ['1,5', 'de-DE', 1.5, false],
    ['-0,25', 'en-US', -0.25, true],
    ['\u22120.2', 'en-US', -0.2, false],
    ['5e-5', 'en-US', 5e-5, false],
    [' 12 ', 'en-US', 12, false],
    ['.5', 'en-US', 0.5, false],
    ['1,000.5', 'en-US', null],
    ['1.000,5', 'de-DE', null],
    ['1,5,0', 'en-US', null],
    ['15x', 'en-US', null],
    ['', 'en-US', null],
    ['.', 'en-US', null],
  ];
  for (const [text, locale, value, note] of cases) {
    const r = parseNumber(text, locale);
    if (value === null) {
      assert.ok(r.error, `${text} (${locale}) refused`);
      assert.equal(r.value, undefined);
    } else {
      assert.equal(r.error, undefined, `${text} (${locale}): ${r.error}`);
      assert.equal(r.value, value, `${text} (${locale})`);
      assert.equal(Boolean(r.note), note, `${text} (${locale}) note: ${r.note}`);
    }
  }
  assert.match(parseNumber('1,000.5', 'en-US').error, /group separators/);
});

test('values to their type: REAL 7 digits, LREAL 15, integers whole, BOOL 0/1, with the unit', () => {
  assert.equal(formatNumber(1.5000149, 'REAL', 'm'), '1.500015 m');
  assert.equal(formatNumber(0.1 + 0.2, 'LREAL'), '0.3');
  assert.equal(formatNumber(1 / 3, 'LREAL'), '0.333333333333333');
  assert.equal(formatNumber(41.6, 'UDINT'), '42');
  assert.equal(formatNumber(1, 'BOOL'), '1');
  assert.equal(formatNumber(null, 'REAL'), '–');
  assert.equal(hex(-2124414960), '0x81600010');
  assert.equal(unitOf('tank level, m'), 'm');
  assert.equal(unitOf('inflow valve, % open'), '%');
  assert.equal(unitOf('actual speed, mm/s'), 'mm/s');
  assert.equal(unitOf('plant cycles'), '');
  assert.equal(unitOf('FILLING, HOLDING or DRAINING'), '');
  assert.equal(unitOf('motor current, A'), 'A');
});

test('a timing rule names the range and the setting it depends on, with its value', () => {
  assert.match(timingRule('Timing_TotalRecordingTime', { Timing_TriggerOffsetTime: -2 }), /0\.001 s.*trigger offset \(-2 s\)/);
  assert.doesNotMatch(timingRule('Timing_TotalRecordingTime', { Timing_TriggerOffsetTime: 1 }), /offset/);
  assert.match(timingRule('Timing_TriggerOffsetTime', { Timing_TotalRecordingTime: 3 }), /total recording time \(3 s\): at least −3 s/);
  assert.match(timingRule('Timing_PlcSampleTime'), /5 µs/);
});

test('measurement between cursors: values held from the sample before, statistics of the samples between', () => {
  const s = { times: Float64Array.from([0, 1, 2, 3, 4]), values: Float64Array.from([1, -3, 5, 2, 8]), length: 5 };
  assert.equal(valueAt(s, -0.5), null);
  assert.equal(valueAt(s, 1), -3);
  assert.equal(valueAt(s, 2.99), 5);
  const st = statsBetween(s, 3.5, 0.5); // either order
  assert.deepEqual({ n: st.n, min: st.min, max: st.max, mean: st.mean }, { n: 3, min: -3, max: 5, mean: 4 / 3 });
  assert.equal(st.rms, Math.sqrt((9 + 25 + 4) / 3));
  assert.equal(statsBetween(s, 10, 11).n, 0);
});

test('the chart-data file of an export: one column pair per data point, blank where a point has ended', () => {
  const text = [
    '% TYPE=CHART-DATA-ASCII V=2.0 TITLE="*DVX:Conveyor_Axis1:111" XUNIT="UnitX" ROWS=3 COLS=2 COLSEP="COMMA" ,',
    '% TYPE=CHART-DATA-ASCII V=2.0 TITLE="Tank:level" XUNIT="UnitX" ROWS=2 COLS=2 COLSEP="COMMA" ,',
    '-0.200000,105.51804,-0.205996,1.5000149,',
    '-0.198000,109.6156,-0.195989,1.5,',
    '-0.196000,113.70674,       ,       ,',
    '',
  ].join('\n');
  const [drive, level] = parseChartData(text);
  assert.equal(drive.name, '*DVX:Conveyor_Axis1:111');
  assert.deepEqual(Array.from(drive.times), [-0.2, -0.198, -0.196]);
  assert.equal(level.name, 'Tank:level');
  assert.equal(level.length, 2);
  assert.deepEqual(Array.from(level.values), [1.5000149, 1.5]);
});

test('the difference of two recordings is taken on the first one\'s time stamps', () => {
  const a = { times: Float64Array.from([-1, 0, 1, 2]), values: Float64Array.from([10, 11, 12, 13]), length: 4 };
  const b = { times: Float64Array.from([-0.5, 0.5, 1.5]), values: Float64Array.from([1, 2, 3]), length: 3 };
  const d = difference(a, b);
  assert.ok(Number.isNaN(d.values[0])); // b has no sample yet
  assert.deepEqual(Array.from(d.values).slice(1), [10, 10, 10]);
  assert.deepEqual(Array.from(d.times), [-1, 0, 1, 2]);
});

test('a data point keeps its colour, a new one takes a free colour', () => {
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
  const a = colourFor('Tank:level', storage);
  const b = colourFor('Tank:pumpOn', storage);
  assert.notEqual(a, b);
  assert.equal(colourFor('Tank:level', storage), a);
  assert.equal(colourFor('Tank:pumpOn', storage), b);
});

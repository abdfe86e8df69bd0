// Test page, first script file: the report channel to the test, and refused-policy reports.
window.harnessFiles = ['10-report'];
window.report = (topic, value) => window.orvantix.invoke('harness.report', { topic, value });
document.addEventListener('securitypolicyviolation', (e) => {
  window.report('violation', { directive: e.violatedDirective, blocked: e.blockedURI });
});
// A line comment at the very end without a line break must not swallow the next file.
// (no line break follows)
// the last line
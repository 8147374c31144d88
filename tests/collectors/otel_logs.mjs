// Sends log records to ravix-local through the OpenTelemetry SDK's OTLP/HTTP log exporter, JSON
// or protobuf, and waits until they are exported. The end-to-end tests run it; README shows it.
//   node otel_logs.mjs json|protobuf ENDPOINT TOKEN UNIT COUNT
import { SeverityNumber } from '@opentelemetry/api-logs';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { BatchLogRecordProcessor, LoggerProvider } from '@opentelemetry/sdk-logs';
import { OTLPLogExporter as JsonExporter } from '@opentelemetry/exporter-logs-otlp-http';
import { OTLPLogExporter as ProtobufExporter } from '@opentelemetry/exporter-logs-otlp-proto';

const [encoding, endpoint, token, unit, count] = process.argv.slice(2);
const Exporter = encoding === 'protobuf' ? ProtobufExporter : JsonExporter;

// ravix-local: the ingestion token (never the secret key) and the log unit, as headers.
const exporter = new Exporter({
  url: `${endpoint}/v1/logs`,
  headers: { Authorization: `Bearer ${token}`, 'X-Ravix-Unit': unit },
});
const provider = new LoggerProvider({
  resource: resourceFromAttributes({ 'service.name': 'checkout', 'host.name': 'web-1' }),
  processors: [new BatchLogRecordProcessor(exporter)],
});

const logger = provider.getLogger('cart');
for (let i = 0; i < Number(count); i++) {
  logger.emit({
    severityNumber: SeverityNumber.WARN,
    severityText: 'WARN',
    body: `payment retried ${i}`,
    attributes: { 'order.id': i, encoding },
  });
}
await provider.shutdown();

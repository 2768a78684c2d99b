// Interceptor records as the core sends them.

export type InterceptorAction = "allow" | "block";

export interface InterceptorRule {
  id: string;
  name: string;
  enabled: boolean;
  action: InterceptorAction;
  hostPattern: string;
  pathPrefix: string | null;
  method: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface PendingRequest {
  id: string;
  method: string;
  url: string;
  host: string;
  path: string;
  client: string | null;
  userAgent: string | null;
  createdAt: string;
}

export interface InterceptorState {
  enabled: boolean;
  rules: InterceptorRule[];
  pending: PendingRequest[];
}

export interface ResolveInterceptorDecision {
  allow: boolean;
  remember: InterceptorAction | null;
}

// The broker's hold time-out (`InterceptorBroker::kHoldTimeout`, src/interceptor): a request with
// no decision by then is blocked.
export const HOLD_TIMEOUT_MS = 120_000;

export function holdDeadline(request: PendingRequest): number {
  return new Date(request.createdAt).getTime() + HOLD_TIMEOUT_MS;
}

export function decision(allow: boolean, remember: boolean): ResolveInterceptorDecision {
  const action: InterceptorAction = allow ? "allow" : "block";
  return { allow, remember: remember ? action : null };
}

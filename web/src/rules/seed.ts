// "New rule from this exchange": the traffic screen hands the exchange here and opens the rules
// screen, which turns it into a draft when it mounts.

import { signal } from "@preact/signals";

import { navigate } from "../app/route";
import type { ExchangeDetail } from "../traffic/exchange";

export const ruleSeed = signal<ExchangeDetail | null>(null);

export function newRuleFrom(exchange: ExchangeDetail): void {
  ruleSeed.value = exchange;
  navigate("rules");
}

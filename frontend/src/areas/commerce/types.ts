// The wallet's, the ad marketplace's and the support conversation's
// records as the launcher's clients decode them.

export interface TopupMethod {
  provider: string;
  title: string;
  test_mode: boolean;
  min_amount: string;
  max_amount: string;
}

export interface Payment {
  public_id: string;
  provider: string;
  amount: string;
  currency: string;
  status: string;
  credited: boolean;
  is_test: boolean;
  pay_url: string;
  created_at: number;
  paid_at?: number | null;
}

export interface MethodsResponse {
  status: boolean;
  message: string;
  methods: TopupMethod[] | null;
}

export interface PaymentResponse {
  status: boolean;
  message: string;
  payment: Payment;
}

export interface HistoryResponse {
  status: boolean;
  message: string;
  payments: Payment[] | null;
  balances: Record<string, string> | null;
}

export interface ActiveAd {
  server_id: number;
  server_name: string;
  server_icon: string;
  source: string;
}

export interface Placement {
  key: string;
  title: string;
  enabled: boolean;
  slot_count: number;
  day_price: string;
  hour_price: string;
  sell_mode: string;
}

export interface CalendarBid {
  server_name: string;
  amount: string;
  mine: boolean;
}

export interface CalendarAuction {
  status: string;
  min_bid: string;
  closes_at: number;
  bids: CalendarBid[] | null;
  my_bid?: string;
}

export interface CalendarDay {
  day: string;
  sell_mode: string;
  day_price: string;
  hour_price: string;
  slot_count: number;
  busy_hours: number[] | null;
  day_available: boolean;
  auction?: CalendarAuction;
}

export interface PlacementsResponse {
  status: boolean;
  enabled: boolean;
  items: Placement[] | null;
}

export interface CalendarResponse {
  status: boolean;
  enabled: boolean;
  placement: string;
  days: CalendarDay[] | null;
}

export interface BookResponse {
  status: boolean;
  message: string;
  booking: Record<string, unknown> | null;
}

export interface BidResponse {
  status: boolean;
  message: string;
  bid: Record<string, unknown> | null;
}

export interface MyAdsResponse {
  status: boolean;
  bookings: Record<string, unknown>[] | null;
  bids: Record<string, unknown>[] | null;
}

export interface OwnServer {
  id: number;
  head_name?: string;
  address?: string;
}

export interface SupportThread {
  id: number;
  status: string;
  unread_by_user: number;
  last_message_at: number;
  last_message_from: string;
}

export interface SupportAttachment {
  id: number;
  kind: string;
  file_name: string;
  mime: string;
  size: number;
}

export interface SupportMessage {
  id: number;
  sender: string;
  admin_name?: string;
  body: string;
  created_at: number;
  attachments: SupportAttachment[] | null;
}

export interface ThreadResponse {
  status: boolean;
  thread: SupportThread;
}

export interface MessagesResponse {
  status: boolean;
  thread: SupportThread;
  messages: SupportMessage[] | null;
  has_more: boolean;
}

export interface SendResponse {
  status: boolean;
  message: SupportMessage;
}

export interface FilePreview {
  path: string;
  name: string;
  size: number;
}

export interface SecureEvent {
  time: number | string;
  type: string;
  pid?: number;
  process?: string;
  reason?: string;
}

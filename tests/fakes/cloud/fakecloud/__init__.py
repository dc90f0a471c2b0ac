"""Loopback fake of the hosted backend (REST, storage, realtime) and the hub API."""

namespace corvix {}

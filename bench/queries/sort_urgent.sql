SELECT o_orderkey, o_totalprice, o_orderdate
FROM read_parquet('@DATA@/orders.parquet')
WHERE o_orderpriority = '1-URGENT'
ORDER BY o_totalprice DESC, o_orderkey
